// The page commands desktop_notify and desktop_unread, driven through the bridge (access rules included) of the
// application as the program assembles it, on the headless backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/context.h"
#include "lib.h"
#include "quarn/headless.h"
#include "shell/main_window.h"
#include "shell/page_commands.h"
#include "support.h"

namespace {

using nlohmann::json;
using quarn::NotificationResponse;
namespace headless = quarn::headless;

constexpr const char* PAGE = "https://app.harlume.com/dashboard";
constexpr auto NOTHING_MORE = std::chrono::milliseconds(100);

class PageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace();
        auto builder = harlume::make_builder(false, harlume::testing::NO_SCHEDULE);
        auto built = builder.build(
            harlume::config::build_app_context(harlume::config::ASSET_TABLE, harlume::testing::test_settings()));
        ASSERT_TRUE(built.has_value()) << built.error().message;
        app_.emplace(std::move(*built));
        headless::start(*app_, harlume::shell::on_run_event);
        ASSERT_TRUE(headless::window(handle(), "main").has_value());
        handles_at_rest_ = handle().inner().use_count();
    }

    void TearDown() override {
        if (app_) {
            // Release every notification thread that is still waiting for the user.
            for (const auto& record : headless::notifications(handle())) {
                if (!record.answered) headless::answer_notification(handle(), record.id, NotificationResponse::None);
            }
            (void)threads_ended();
        }
    }

    [[nodiscard]] const quarn::AppHandle& handle() const { return app_->handle(); }

    [[nodiscard]] std::optional<headless::CallOutcome> call(std::string command, json args) const {
        headless::Call request;
        request.page_url = PAGE;
        request.command = std::move(command);
        request.args = std::move(args);
        return headless::invoke(handle(), request);
    }

    [[nodiscard]] headless::WindowRecord main_window() const { return headless::window(handle(), "main").value(); }

    // Every notification thread has ended: each held a clone of the application handle until it finished.
    [[nodiscard]] bool threads_ended() const {
        return headless::pump_until(handle(), [&] { return handle().inner().use_count() <= handles_at_rest_; });
    }

    // The window operations issued after the first `from`.
    [[nodiscard]] std::vector<std::string> operations_since(std::size_t from) const {
        const auto operations = main_window().operations;
        return {operations.begin() + static_cast<std::ptrdiff_t>(std::min(from, operations.size())), operations.end()};
    }

    std::optional<harlume::testing::TemporaryHome> home_;
    std::optional<quarn::App> app_;
    long handles_at_rest_ = 0;
};

TEST_F(PageCommands, NotificationShowsTheTextsWithTheProgramsOptionSet) {
    const auto outcome = call("desktop_notify", {{"title", "Ada replied"}, {"body", "See you at 3 \xE2\x9C\x93"}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->value, json(nullptr));
    ASSERT_TRUE(headless::wait_for_notifications(handle(), 1));

    const auto record = headless::notifications(handle()).at(0);
    // Answered while the notification is still waiting for the user.
    EXPECT_FALSE(record.answered);
    EXPECT_EQ(record.options.title, "Ada replied");
    EXPECT_EQ(record.options.message, "See you at 3 \xE2\x9C\x93");
    EXPECT_EQ(record.options.subtitle, std::nullopt);
    EXPECT_EQ(record.options.action_button, std::nullopt);
    EXPECT_EQ(record.options.close_button, std::nullopt);
    EXPECT_TRUE(record.options.default_sound);
    EXPECT_FALSE(record.options.asynchronous);
    EXPECT_TRUE(record.options.wait_for_click);
}

struct PathCase {
    const char* name;
    std::optional<json> path;              // nullopt: the key is absent
    std::optional<std::string> navigates;  // nullopt: the click only brings the window forward
};

class ClickPaths : public PageCommands, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ClickPaths, AClickBringsTheWindowForwardAndOpensOnlyDashboardPaths) {
    const auto& param = GetParam();
    json args = {{"title", "t"}, {"body", "b"}};
    if (param.path) args["path"] = *param.path;
    const auto outcome = call("desktop_notify", args);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok) << outcome->value;
    ASSERT_TRUE(headless::wait_for_notifications(handle(), 1));

    const std::size_t before = main_window().operations.size();
    headless::answer_notification(handle(), 0, NotificationResponse::Click);
    ASSERT_TRUE(threads_ended());
    ASSERT_TRUE(headless::pump_until(handle(), [&] { return operations_since(before).size() >= 3; }));

    std::vector<std::string> expected = {"unminimize", "show", "set_focus"};
    if (param.navigates) expected.push_back("navigate");
    EXPECT_EQ(operations_since(before), expected);
    const auto window = main_window();
    EXPECT_TRUE(std::all_of(window.operation_on_main_thread.begin() + static_cast<std::ptrdiff_t>(before),
                            window.operation_on_main_thread.end(), [](bool on_main) { return on_main; }));
    EXPECT_TRUE(window.visible);
    if (param.navigates) {
        EXPECT_EQ(window.navigations, std::vector<std::string>{*param.navigates});
        EXPECT_EQ(window.url, *param.navigates);
    } else {
        EXPECT_TRUE(window.navigations.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ClickPaths,
    ::testing::Values(PathCase{"absent", std::nullopt, "https://app.harlume.com/dashboard/inbox"},
                      PathCase{"null", json(nullptr), "https://app.harlume.com/dashboard/inbox"},
                      PathCase{"dashboard", json("/dashboard"), "https://app.harlume.com/dashboard"},
                      PathCase{"dashboard_query", json("/dashboard/thread/42?reply=1#m7"),
                               "https://app.harlume.com/dashboard/thread/42?reply=1#m7"},
                      PathCase{"longer_segment", json("/dashboards/x"), "https://app.harlume.com/dashboards/x"},
                      PathCase{"other_case", json("/Dashboard/x"), std::nullopt},
                      PathCase{"settings", json("/settings"), std::nullopt},
                      PathCase{"short", json("/dash"), std::nullopt},
                      PathCase{"empty", json(""), std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PageCommands, AClickBringsBackAHiddenMinimizedWindow) {
    auto window = handle().get_webview_window("main");
    ASSERT_TRUE(window.has_value());
    headless::user_minimize(handle(), "main");
    ASSERT_TRUE(window->hide().has_value());
    ASSERT_TRUE(call("desktop_notify", {{"title", "t"}, {"body", "b"}, {"path", "/dashboard/x"}}).has_value());
    ASSERT_TRUE(headless::wait_for_notifications(handle(), 1));

    headless::answer_notification(handle(), 0, NotificationResponse::Click);
    ASSERT_TRUE(headless::pump_until(handle(), [&] { return !main_window().navigations.empty(); }));
    const auto record = main_window();
    EXPECT_TRUE(record.visible);
    EXPECT_FALSE(record.minimized);
    EXPECT_TRUE(record.focused);
}

TEST_F(PageCommands, ResponsesOtherThanAClickDoNothing) {
    const NotificationResponse responses[] = {NotificationResponse::None, NotificationResponse::CloseButton,
                                              NotificationResponse::ActionButton, NotificationResponse::Reply};
    for (std::size_t i = 0; i < std::size(responses); ++i) {
        ASSERT_TRUE(call("desktop_notify", {{"title", "t"}, {"body", "b"}, {"path", "/dashboard/x"}}).has_value());
    }
    ASSERT_TRUE(headless::wait_for_notifications(handle(), std::size(responses)));
    const std::size_t before = main_window().operations.size();
    for (std::size_t i = 0; i < std::size(responses); ++i) headless::answer_notification(handle(), i, responses[i]);
    ASSERT_TRUE(threads_ended());
    headless::pump(handle());
    EXPECT_TRUE(operations_since(before).empty());
}

TEST_F(PageCommands, TwoNotificationsAreAnsweredIndependently) {
    ASSERT_TRUE(call("desktop_notify", {{"title", "first"}, {"body", "b"}, {"path", "/dashboard/first"}}).has_value());
    ASSERT_TRUE(call("desktop_notify", {{"title", "second"}, {"body", "b"}, {"path", "/dashboard/second"}}).has_value());
    ASSERT_TRUE(headless::wait_for_notifications(handle(), 2));
    const auto records = headless::notifications(handle());
    const auto id_of = [&](const std::string& title) {
        return std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.options.title == title; })->id;
    };

    headless::answer_notification(handle(), id_of("second"), NotificationResponse::None);
    headless::answer_notification(handle(), id_of("first"), NotificationResponse::Click);
    ASSERT_TRUE(threads_ended());
    headless::pump(handle());
    EXPECT_EQ(main_window().navigations, std::vector<std::string>{"https://app.harlume.com/dashboard/first"});
}

TEST_F(PageCommands, ANotificationTheSystemCannotShowDoesNothing) {
    headless::fail_notifications(handle(), true);
    const auto outcome = call("desktop_notify", {{"title", "t"}, {"body", "b"}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok);
    const std::size_t before = main_window().operations.size();
    ASSERT_TRUE(threads_ended());
    headless::pump(handle());
    EXPECT_TRUE(headless::notifications(handle()).empty());
    EXPECT_TRUE(operations_since(before).empty());
}

struct AttentionCase {
    const char* name;
    bool focused;
    bool is_focused_fails;
    bool attention_fails;
    bool attention_expected;
};

class Attention : public PageCommands, public ::testing::WithParamInterface<AttentionCase> {};

TEST_P(Attention, IsRequestedOnceUnlessTheWindowIsKnownToBeFocused) {
    const auto& param = GetParam();
    headless::user_set_focus(handle(), "main", param.focused);
    if (param.is_focused_fails) headless::fail_operation(handle(), "main", "is_focused");
    if (param.attention_fails) headless::fail_operation(handle(), "main", "request_user_attention");
    const std::size_t before = main_window().operations.size();

    const auto outcome = call("desktop_notify", {{"title", "t"}, {"body", "b"}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->value, json(nullptr));

    std::vector<std::string> expected = {"is_focused"};
    if (param.attention_expected) expected.push_back("request_user_attention");
    EXPECT_EQ(operations_since(before), expected);
    using Requests = std::vector<std::optional<quarn::UserAttention>>;
    EXPECT_EQ(main_window().attention_requests, param.attention_expected && !param.attention_fails
                                                    ? Requests{quarn::UserAttention::Informational}
                                                    : Requests{});
    EXPECT_TRUE(headless::wait_for_notifications(handle(), 1));
}

INSTANTIATE_TEST_SUITE_P(Focus, Attention,
                         ::testing::Values(AttentionCase{"focused", true, false, false, false},
                                           AttentionCase{"not_focused", false, false, false, true},
                                           AttentionCase{"focus_unknown", true, true, false, true},
                                           AttentionCase{"attention_fails", false, false, true, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct RejectCase {
    const char* name;
    const char* command;
    json args;
    std::string text;
};

class Rejections : public PageCommands, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Rejections, AnArgumentThatCannotBeTakenRejectsTheCallAndNothingHappens) {
    const auto& param = GetParam();
    ASSERT_TRUE(call("desktop_unread", {{"count", 7}}).has_value());
    const std::size_t before = main_window().operations.size();

    const auto outcome = call(param.command, param.args);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->value, json(param.text));

    EXPECT_TRUE(operations_since(before).empty());
    EXPECT_EQ(main_window().badge, 7);
    EXPECT_FALSE(headless::wait_for_notifications(handle(), 1, NOTHING_MORE));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Rejections,
    ::testing::Values(
        RejectCase{"title_missing", "desktop_notify", {{"body", "b"}},
                   "invalid args `title` for command `desktop_notify`: command desktop_notify missing required key "
                   "title"},
        RejectCase{"title_null", "desktop_notify", {{"title", nullptr}, {"body", "b"}},
                   "invalid args `title` for command `desktop_notify`: invalid type: null, expected a string"},
        RejectCase{"body_missing", "desktop_notify", {{"title", "t"}},
                   "invalid args `body` for command `desktop_notify`: command desktop_notify missing required key "
                   "body"},
        // The first argument that cannot be taken decides the text.
        RejectCase{"title_before_path", "desktop_notify", {{"title", 1}, {"path", 2}},
                   "invalid args `title` for command `desktop_notify`: invalid type: integer `1`, expected a string"},
        RejectCase{"path_number", "desktop_notify", {{"title", "t"}, {"body", "b"}, {"path", 5}},
                   "invalid args `path` for command `desktop_notify`: invalid type: integer `5`, expected a string"},
        RejectCase{"count_negative", "desktop_unread", {{"count", -1}},
                   "invalid args `count` for command `desktop_unread`: invalid value: integer `-1`, expected u32"},
        RejectCase{"count_fraction", "desktop_unread", {{"count", 1.5}},
                   "invalid args `count` for command `desktop_unread`: invalid type: floating point `1.5`, expected "
                   "u32"},
        RejectCase{"count_too_large", "desktop_unread", {{"count", 4294967296ULL}},
                   "invalid args `count` for command `desktop_unread`: invalid value: integer `4294967296`, expected "
                   "u32"},
        RejectCase{"count_string", "desktop_unread", {{"count", "4"}},
                   "invalid args `count` for command `desktop_unread`: invalid type: string \"4\", expected u32"},
        RejectCase{"count_missing", "desktop_unread", json::object(),
                   "invalid args `count` for command `desktop_unread`: command desktop_unread missing required key "
                   "count"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PageCommands, TheUnreadCountSetsAndRemovesTheBadge) {
    const auto unread = [&](json count) {
        const auto outcome = call("desktop_unread", {{"count", std::move(count)}});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->ok);
        EXPECT_EQ(outcome->value, json(nullptr));
    };
    unread(4294967295ULL);
    EXPECT_EQ(main_window().badge, 4294967295LL);
    unread(3);
    EXPECT_EQ(main_window().badge, 3);
    unread(0);
    EXPECT_EQ(main_window().badge, std::nullopt);
    EXPECT_TRUE(headless::notifications(handle()).empty());

    // A badge the system refuses is not the page's concern.
    headless::fail_operation(handle(), "main", "set_badge_count");
    unread(12);
    EXPECT_EQ(main_window().badge, std::nullopt);
}

TEST_F(PageCommands, OtherCommandsAreLeftToTheFramework) {
    using namespace std::string_literals;
    for (const std::string& command : {"desktop_notify "s, "Desktop_notify"s, "desktop_unread\0"s, "desktop_badge"s}) {
        bool answered = false;
        const quarn::Invoke invoke(handle(), command, json{{"count", 1}, {"title", "t"}, {"body", "b"}}, "main", "main",
                                   quarn::InvokeResolver([&](bool, const json&) { answered = true; }), {});
        EXPECT_FALSE(harlume::shell::invoke_handler(invoke)) << command;
        EXPECT_FALSE(answered) << command;
    }
    // Through the bridge, the access rules refuse a command the program does not grant.
    const auto outcome = call("desktop_badge", {{"count", 1}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->ok);
}

TEST_F(PageCommands, ACallerThatIsNotAWindowOfTheAppIsRejected) {
    for (const char* command : {"desktop_notify", "desktop_unread"}) {
        std::optional<headless::CallOutcome> outcome;
        const quarn::Invoke invoke(handle(), command, json{{"count", 1}, {"title", "t"}, {"body", "b"}}, "ghost",
                                   "ghost", quarn::InvokeResolver([&](bool ok, const json& value) {
                                       outcome = headless::CallOutcome{ok, value};
                                   }),
                                   {});
        EXPECT_TRUE(harlume::shell::invoke_handler(invoke));
        ASSERT_TRUE(outcome.has_value()) << command;
        EXPECT_FALSE(outcome->ok);
        EXPECT_EQ(outcome->value, json("current webview is not a WebviewWindow"));
    }
    EXPECT_FALSE(headless::wait_for_notifications(handle(), 1, NOTHING_MORE));
    EXPECT_EQ(main_window().badge, std::nullopt);
}

}  // namespace
