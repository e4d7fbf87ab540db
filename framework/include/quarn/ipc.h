// Page commands: one invocation of a named command by a page, and the means to answer it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/acl.h"
#include "quarn/channel.h"
#include "quarn/error.h"
#include "quarn/resources.h"
#include "quarn/window.h"

namespace quarn {

class AppHandle;

// The arguments of a call: a JSON object, or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Answers the page's promise exactly once; later answers are dropped. Answers keep the order of their object keys.
class InvokeResolver {
public:
    using Respond = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
    explicit InvokeResolver(Respond respond);

    void resolve(const nlohmann::ordered_json& value) const;
    void reject(const nlohmann::ordered_json& value) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Where a call's scope is looked up: the access rules, the lock they are kept behind, and the manifest of the
// command (the plugin's name, "__app-acl__" for the program's own commands).
struct ScopeSource {
    const AccessAuthority* authority = nullptr;
    std::mutex* mutex = nullptr;
    std::string manifest;
};

class Invoke {
public:
    Invoke(AppHandle app, std::string command, InvokeBody body, std::string window_label, std::string webview_label,
           InvokeResolver resolver, Grants grants, ScopeSource scope_source = {});

    // The command as the handler sees it: the whole key for the program's own commands, the part after the plugin
    // name for a plugin's command.
    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const InvokeBody& body() const { return body_; }
    [[nodiscard]] const AppHandle& app() const;
    [[nodiscard]] const std::string& window_label() const { return window_label_; }
    [[nodiscard]] const std::string& webview_label() const { return webview_label_; }
    [[nodiscard]] const Grants& grants() const { return grants_; }
    [[nodiscard]] const InvokeResolver& resolver() const { return resolver_; }
    // The call's scope, read from the access rules under their lock; empty lists when nothing is scoped.
    [[nodiscard]] ScopeLists scope() const;

    // The calling window; fails with "current webview is not a WebviewWindow" when the caller is not one.
    [[nodiscard]] Result<WebviewWindow> window() const;

    // Argument taking. Each fails with the text the page sees:
    // "invalid args `{key}` for command `{command}`: {reason}".
    [[nodiscard]] Result<std::string> string_arg(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string_arg(std::string_view key) const;
    [[nodiscard]] Result<std::uint32_t> u32_arg(std::string_view key) const;
    [[nodiscard]] Result<bool> bool_arg(std::string_view key) const;

    // A channel argument: the reference "__CHANNEL__:N" that the invoke script gives a page's channel object.
    [[nodiscard]] Result<Channel> channel_arg(std::string_view key) const;
    // An optional unsigned 64-bit integer (absent or null: nullopt).
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64_arg(std::string_view key) const;
    // An optional boolean (absent or null: nullopt).
    [[nodiscard]] Result<std::optional<bool>> optional_bool_arg(std::string_view key) const;
    // An optional list of [name, value] pairs, each exactly two strings (absent or null: nullopt).
    [[nodiscard]] Result<std::optional<std::vector<std::pair<std::string, std::string>>>> optional_string_pairs_arg(
        std::string_view key) const;

    // The calling webview's resource table; fails like window() when the caller is not a webview window.
    [[nodiscard]] Result<std::shared_ptr<ResourceTable>> resources() const;

    void resolve(const nlohmann::ordered_json& value) const { resolver_.resolve(value); }
    void reject(const nlohmann::ordered_json& value) const { resolver_.reject(value); }

private:
    [[nodiscard]] Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;

    std::shared_ptr<const AppHandle> app_;
    std::string command_;
    InvokeBody body_;
    std::string window_label_;
    std::string webview_label_;
    InvokeResolver resolver_;
    Grants grants_;
    ScopeSource scope_source_;
};

// A command handler answers whether it handled the call; an unhandled call is answered by the framework.
using InvokeHandler = std::function<bool(const Invoke&)>;

// The framework's own command by which a page fetches data sent over a channel.
inline constexpr std::string_view CHANNEL_FETCH_COMMAND = "plugin:__QUARN_CHANNEL__|fetch";

// One request as it arrives at the bridge. The labels and the page address come from the native side.
struct IpcRequest {
    std::string window_label;
    std::string webview_label;
    std::string page_url;             // the address of the calling page
    bool opaque_origin = false;       // the calling page runs in an opaque origin (a sandbox)
    std::optional<std::string> origin_header;  // set for calls over the bridge's own URL scheme
    bool over_bridge_scheme = false;
    std::string invoke_key;           // as the page sent it
    std::string command;
    // False when the page's name held a lone surrogate, which `command` shows as U+FFFD: such a name is none of the
    // names that rules, plugins or handlers know.
    bool command_well_formed = true;
    InvokeBody body;
    InvokeResolver::Respond respond;
};

}  // namespace quarn
