/*
 * Supplies what a command handler receives for one page call. An InvokeResolver's copies share a
 * single answer slot, so the first resolve or reject answers the page and every later one is
 * dropped. An Invoke bundles the application handle, command name, body, window labels, resolver
 * and grants. Its typed argument readers all find their key through lookup and word each refusal
 * as "invalid args `key` for command `cmd`: reason", naming a wrong value by its type and content.
 * Channels and resources are reached through the calling window, which window() looks up by label.
 */
#include "quarn/ipc.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "quarn/app.h"

namespace quarn {

struct InvokeResolver::State {
    std::mutex mutex;
    Respond respond;
};

// state_ is shared, so the copy of the resolver the bridge keeps and the one it hands into the
// Invoke answer through one slot.
InvokeResolver::InvokeResolver(Respond respond) : state_(std::make_shared<State>()) {
    state_->respond = std::move(respond);
}

namespace {

// Takes the answer function out under the lock, so exactly one caller gets it; it runs outside the lock.
void answer_once(std::mutex& mutex, InvokeResolver::Respond& slot, bool ok, const nlohmann::ordered_json& value) {
    InvokeResolver::Respond respond;
    {
        const std::scoped_lock lock(mutex);
        respond = std::exchange(slot, nullptr);
    }
    // A later resolve or reject finds the slot empty and does nothing. Calling outside the lock
    // keeps a respond that answers the same resolver again from deadlocking on the non-recursive
    // mutex.
    if (respond) respond(ok, value);
}

}  // namespace

void InvokeResolver::resolve(const nlohmann::ordered_json& value) const {
    answer_once(state_->mutex, state_->respond, true, value);
}

void InvokeResolver::reject(const nlohmann::ordered_json& value) const {
    answer_once(state_->mutex, state_->respond, false, value);
}

Invoke::Invoke(AppHandle app, std::string command, InvokeBody body, std::string window_label,
               std::string webview_label, InvokeResolver resolver, Grants grants,
               ScopeSource scope_source)
    : app_(std::make_shared<const AppHandle>(std::move(app))),
      command_(std::move(command)),
      body_(std::move(body)),
      window_label_(std::move(window_label)),
      webview_label_(std::move(webview_label)),
      resolver_(std::move(resolver)),
      grants_(std::move(grants)),
      scope_source_(std::move(scope_source)) {}

// The scope is computed afresh on each call, under the authority mutex when one is given, from the
// manifest named in scope_source_ and the grants the bridge admitted. With no authority the lists
// are empty.
ScopeLists Invoke::scope() const {
    if (scope_source_.authority == nullptr) return {};
    std::unique_lock<std::mutex> lock;
    if (scope_source_.mutex != nullptr) lock = std::unique_lock(*scope_source_.mutex);
    return scope_source_.authority->scope_of(scope_source_.manifest, grants_);
}

const AppHandle& Invoke::app() const { return *app_; }

Result<WebviewWindow> Invoke::window() const {
    // A null application handle, as the bridge passes when it has none, skips the lookup and
    // fails.
    if (app_->inner()) {
        // The window is found by the caller's window label, so a call from a window closed in the
        // meantime fails the same way.
        if (auto window = app_->get_webview_window(window_label_)) return std::move(*window);
    }
    return fail("current webview is not a WebviewWindow");
}

namespace {

// A string as it appears in a reason: quoted, with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// A floating-point value written out in full, always with a fractional part ("1.0", "1.5").
[[nodiscard]] std::string float_text(double value) {
    // Fixed notation writes every digit with no exponent, and 400 characters hold even the largest
    // double, which has 309 integer digits. Example: 2.0 comes out as "2", then gets ".0"; 1e20
    // gives "100000000000000000000.0". If to_chars fails anyway, to_string's six decimals are
    // used.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = ec == std::errc{} ? std::string(buffer, end) : std::to_string(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// What the value is, as a reason names it: "null", "integer `5`", "string \"x\"", "map", ...
[[nodiscard]] std::string unexpected_text(const nlohmann::json& value) {
    // Discarded values fall through the switch and are named "unit value".
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
    }
    return "unit value";
}

[[nodiscard]] std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + unexpected_text(value) + ", expected " + std::string(expected);
}

}  // namespace

// A bytes body fails even for an optional key. A body that is not a JSON object counts as having
// no keys, so a required key fails as missing and an optional one gives nullptr. A found value is
// a pointer into body_, valid while this Invoke lives.
Result<const nlohmann::json*> Invoke::lookup(std::string_view key, bool required) const {
    const auto failure = [&](const std::string& reason) {
        return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
    };
    if (std::holds_alternative<std::vector<std::uint8_t>>(body_)) {
        return failure("command " + command_ + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
    }
    const auto& json = std::get<nlohmann::json>(body_);
    if (json.is_object()) {
        if (const auto found = json.find(key); found != json.end()) return &*found;
    }
    if (required) return failure("command " + command_ + " missing required key " + std::string(key));
    return nullptr;
}

namespace {

[[nodiscard]] Error arg_error(std::string_view key, const std::string& command, const std::string& reason) {
    return Error{"invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason};
}

}  // namespace

Result<std::string> Invoke::string_arg(std::string_view key) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(std::move(found.error()));
    const nlohmann::json& value = **found;
    // Example: key "path" of command "open" holding 5 fails with "invalid args `path` for command
    // `open`: invalid type: integer `5`, expected a string".
    if (!value.is_string()) return std::unexpected(arg_error(key, command_, invalid_type(value, "a string")));
    return value.get<std::string>();
}

Result<std::optional<std::string>> Invoke::optional_string_arg(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(std::move(found.error()));
    // An absent key and an explicit null both give an empty optional.
    if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
    const nlohmann::json& value = **found;
    if (!value.is_string()) return std::unexpected(arg_error(key, command_, invalid_type(value, "a string")));
    return std::optional<std::string>(value.get<std::string>());
}

Result<std::uint32_t> Invoke::u32_arg(std::string_view key) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(std::move(found.error()));
    const nlohmann::json& value = **found;
    // Parsed JSON stores non-negative integers as unsigned and negative ones as signed, so both
    // branches are needed. A number out of range fails as an invalid value, e.g. "invalid value:
    // integer `4294967296`, expected u32". Any non-integer, including 3.0, fails as an invalid
    // type.
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= max) return static_cast<std::uint32_t>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max) return static_cast<std::uint32_t>(number);
    } else {
        return std::unexpected(arg_error(key, command_, invalid_type(value, "u32")));
    }
    return std::unexpected(arg_error(key, command_, "invalid value: " + unexpected_text(value) + ", expected u32"));
}

Result<bool> Invoke::bool_arg(std::string_view key) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(std::move(found.error()));
    const nlohmann::json& value = **found;
    if (!value.is_boolean()) return std::unexpected(arg_error(key, command_, invalid_type(value, "a boolean")));
    return value.get<bool>();
}

}  // namespace quarn

namespace quarn {

Result<Channel> Invoke::channel_arg(std::string_view key) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(std::move(found.error()));
    const nlohmann::json& value = **found;
    if (!value.is_string()) {
        return std::unexpected(arg_error(key, command_, invalid_type(value, "a channel reference")));
    }
    const auto& text = value.get_ref<const std::string&>();
    // The string must parse as a channel reference, and the error names the expected form as
    // CHANNEL_REFERENCE_PREFIX followed by ID.
    const auto id = Channel::parse_reference(text);
    if (!id) {
        return std::unexpected(arg_error(key, command_,
                                         "invalid value: string " + quoted(text) + ", expected a string in the `" +
                                             std::string(CHANNEL_REFERENCE_PREFIX) + "ID` format"));
    }
    // The channel is bound to the calling window, so a well-formed reference still fails when the
    // call came from no known window.
    auto window = this->window();
    if (!window) return std::unexpected(std::move(window.error()));
    return Channel(std::move(*window), *id);
}

Result<std::optional<std::uint64_t>> Invoke::optional_u64_arg(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<std::uint64_t>();
    const nlohmann::json& value = **found;
    if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // A negative integer is refused as an invalid value, and a float or any other type as an
        // invalid type.
        if (number >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
        return std::unexpected(arg_error(key, command_, "invalid value: " + unexpected_text(value) + ", expected u64"));
    }
    return std::unexpected(arg_error(key, command_, invalid_type(value, "u64")));
}

Result<std::optional<bool>> Invoke::optional_bool_arg(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<bool>();
    const nlohmann::json& value = **found;
    if (!value.is_boolean()) return std::unexpected(arg_error(key, command_, invalid_type(value, "a boolean")));
    return std::optional<bool>(value.get<bool>());
}

Result<std::optional<std::vector<std::pair<std::string, std::string>>>> Invoke::optional_string_pairs_arg(
    std::string_view key) const {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto found = lookup(key, false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<Pairs>();
    const nlohmann::json& value = **found;
    const auto failure = [&](const std::string& reason) { return std::unexpected(arg_error(key, command_, reason)); };
    // Example: [["a","b"],["c","d"]] gives two pairs. ["a","b"] fails because "a" is not a tuple,
    // and [["a"]] fails with "invalid length 1". The first bad element ends the read and returns
    // no partial list.
    if (!value.is_array()) return failure(invalid_type(value, "a sequence"));
    Pairs pairs;
    pairs.reserve(value.size());
    for (const auto& pair : value) {
        if (!pair.is_array()) return failure(invalid_type(pair, "a tuple of size 2"));
        if (pair.size() != 2) {
            return failure("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
        }
        for (const auto& part : pair) {
            if (!part.is_string()) return failure(invalid_type(part, "a string"));
        }
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return std::optional<Pairs>(std::move(pairs));
}

Result<std::shared_ptr<ResourceTable>> Invoke::resources() const {
    auto window = this->window();
    // Because this goes through window(), it fails with the same message when the caller is not a
    // known window.
    if (!window) return std::unexpected(std::move(window.error()));
    return window->resources();
}

}  // namespace quarn
