/*
 * Checks how an Invoke hands out its arguments and how its resolver answers. Each Invoke is built
 * for the command set_badge with no application behind it. The table-driven test sends every row
 * through take, which calls the typed accessor the row names and turns its result into JSON or an
 * error text. Other tests show the accessors failing on a bytes body, the resolver passing on only
 * its first answer, and window() failing without an application.
 */
#include "quarn/ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quarn/app.h"

namespace quarn {
namespace {

using nlohmann::json;

// Every Invoke here names the command set_badge, which is why each expected error mentions it; the
// null AppHandle leaves it without an application, and the resolver defaults to one built from
// nullptr.
Invoke make_invoke(InvokeBody body, InvokeResolver resolver = InvokeResolver(nullptr)) {
    return Invoke(AppHandle(nullptr), "set_badge", std::move(body), "main", "main", std::move(resolver), {});
}

enum class Kind { String, OptionalString, U32, Bool };

struct ArgCase {
    const char* body;  // JSON text
    const char* key;
    Kind kind;
    json value;            // expected value (null for nullopt) when `error` is empty
    std::string error;     // expected failure text
};

// Turns one accessor call into JSON so that rows of all four kinds share one comparison: on
// failure it stores the message in error and returns JSON null, and on success it wraps the value.
json take(const Invoke& invoke, const ArgCase& c, std::string& error) {
    const auto unwrap = [&](auto result) -> json {
        if (!result) {
            error = result.error().message;
            return nullptr;
        }
        // A successful optional string is unwrapped once more, so nullopt becomes JSON null, the
        // value the table writes for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, std::optional<std::string>>) {
            return *result ? json(**result) : json(nullptr);
        } else {
            return json(*result);
        }
    };
    switch (c.kind) {
    case Kind::String: return unwrap(invoke.string_arg(c.key));
    case Kind::OptionalString: return unwrap(invoke.optional_string_arg(c.key));
    case Kind::U32: return unwrap(invoke.u32_arg(c.key));
    case Kind::Bool: return unwrap(invoke.bool_arg(c.key));
    }
    // Reached only for a Kind outside the four listed, since every case above returns.
    return nullptr;
}

// Wraps a reason in the outer text that every failure shares; for example args_error("on", "r")
// gives "invalid args `on` for command `set_badge`: r".
std::string args_error(const char* key, const std::string& reason) {
    return std::string("invalid args `") + key + "` for command `set_badge`: " + reason;
}

TEST(InvokeArgs, TakesValuesOrExplainsWhyNot) {
    // The table's splits: a body that is not an object, such as [1,2] or a bare string, reads as a
    // missing key; a missing key fails for String and U32 but gives nullopt for OptionalString, as
    // a null body does; U32 takes 0 to 4294967295, calls -1 and 4294967296 invalid values, and
    // rejects 2.0 as a floating point type just like 1.5.
    const std::vector<ArgCase> cases = {
        {R"({"title":"Inbox"})", "title", Kind::String, "Inbox", ""},
        {R"({"title":""})", "title", Kind::String, "", ""},
        {R"({})", "title", Kind::String, nullptr, args_error("title", "command set_badge missing required key title")},
        {R"([1,2])", "title", Kind::String, nullptr,
         args_error("title", "command set_badge missing required key title")},
        {R"("title")", "title", Kind::String, nullptr,
         args_error("title", "command set_badge missing required key title")},
        {R"({"title":null})", "title", Kind::String, nullptr,
         args_error("title", "invalid type: null, expected a string")},
        {R"({"title":5})", "title", Kind::String, nullptr,
         args_error("title", "invalid type: integer `5`, expected a string")},
        {R"({"title":-5})", "title", Kind::String, nullptr,
         args_error("title", "invalid type: integer `-5`, expected a string")},
        {R"({"title":true})", "title", Kind::String, nullptr,
         args_error("title", "invalid type: boolean `true`, expected a string")},
        {R"({"title":{"a":1}})", "title", Kind::String, nullptr,
         args_error("title", "invalid type: map, expected a string")},
        {R"({"title":[]})", "title", Kind::String, nullptr,
         args_error("title", "invalid type: sequence, expected a string")},

        {R"({"label":"x"})", "label", Kind::OptionalString, "x", ""},
        {R"({"label":null})", "label", Kind::OptionalString, nullptr, ""},
        {R"({})", "label", Kind::OptionalString, nullptr, ""},
        {R"(null)", "label", Kind::OptionalString, nullptr, ""},
        {R"({"label":7})", "label", Kind::OptionalString, nullptr,
         args_error("label", "invalid type: integer `7`, expected a string")},

        {R"({"count":0})", "count", Kind::U32, 0, ""},
        {R"({"count":4294967295})", "count", Kind::U32, 4294967295U, ""},
        {R"({"count":-1})", "count", Kind::U32, nullptr,
         args_error("count", "invalid value: integer `-1`, expected u32")},
        {R"({"count":4294967296})", "count", Kind::U32, nullptr,
         args_error("count", "invalid value: integer `4294967296`, expected u32")},
        {R"({"count":1.5})", "count", Kind::U32, nullptr,
         args_error("count", "invalid type: floating point `1.5`, expected u32")},
        {R"({"count":2.0})", "count", Kind::U32, nullptr,
         args_error("count", "invalid type: floating point `2.0`, expected u32")},
        {R"({"count":"x"})", "count", Kind::U32, nullptr,
         args_error("count", "invalid type: string \"x\", expected u32")},
        {R"({"count":"a\"b\\c\n"})", "count", Kind::U32, nullptr,
         args_error("count", R"(invalid type: string "a\"b\\c\n", expected u32)")},
        {R"({"count":null})", "count", Kind::U32, nullptr, args_error("count", "invalid type: null, expected u32")},
        {R"({})", "count", Kind::U32, nullptr, args_error("count", "command set_badge missing required key count")},

        {R"({"on":false})", "on", Kind::Bool, false, ""},
        {R"({"on":1})", "on", Kind::Bool, nullptr, args_error("on", "invalid type: integer `1`, expected a boolean")},
        {R"({"on":"true"})", "on", Kind::Bool, nullptr,
         args_error("on", "invalid type: string \"true\", expected a boolean")},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " / " + c.key);
        const Invoke invoke = make_invoke(json::parse(c.body));
        std::string error;
        const json value = take(invoke, c, error);
        // An expected success has an empty error, so this also catches an accessor that fails when
        // it should not; the value is compared only then, because take always returns null on
        // failure.
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(InvokeArgs, BytesPayloadHasNoKeys) {
    // The body is raw bytes, not JSON, so here even the optional accessor fails, unlike with a
    // missing key in a JSON object.
    const Invoke invoke = make_invoke(std::vector<std::uint8_t>{1, 2, 3});
    const std::string reason = "command set_badge expected a value for key count but the IPC call used a bytes payload";
    EXPECT_EQ(invoke.u32_arg("count").error().message, args_error("count", reason));
    const std::string optional_reason =
        "command set_badge expected a value for key label but the IPC call used a bytes payload";
    EXPECT_EQ(invoke.optional_string_arg("label").error().message, args_error("label", optional_reason));
}

TEST(InvokeResolver, AnswersExactlyOnceAcrossThreads) {
    std::atomic<int> answers = 0;
    std::atomic<bool> first_ok = false;
    const InvokeResolver resolver([&](bool ok, const json&) {
        first_ok = ok;
        ++answers;
    });
    // Resolve, then reject, on one resolver: only the first call reaches the callback, so it runs
    // once and records ok as true.
    resolver.resolve(1);
    resolver.reject("late");
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(first_ok);

    std::atomic<int> raced = 0;
    const InvokeResolver shared([&](bool, const json&) { ++raced; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Eight threads race on one resolver, the even ones resolving and the odd ones rejecting;
        // whichever comes first, the callback must count exactly one call.
        threads.emplace_back([&shared, i] { i % 2 == 0 ? shared.resolve(i) : shared.reject(i); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(raced, 1);
}

TEST(Invoke, WindowWithoutAnApplicationIsAnError) {
    const Invoke invoke = make_invoke(json::object());
    // With a null AppHandle there is no window to find, so window() returns this error.
    EXPECT_EQ(invoke.window().error().message, "current webview is not a WebviewWindow");
}

}  // namespace
}  // namespace quarn
