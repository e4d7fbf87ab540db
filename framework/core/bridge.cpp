#include "bridge.h"

#include "acl_refusal.h"

#include <algorithm>
#include <utility>

namespace quarn::detail {
namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";
// The manifest of the program's own commands, under which their global scope is kept.
constexpr std::string_view APP_MANIFEST = "__app-acl__";
constexpr std::string_view UNKNOWN_ORIGIN = "the calling page has no valid origin";

// Compares the presented key with the expected one in time that depends only on the expected key's length.
[[nodiscard]] bool keys_equal(std::string_view expected, std::string_view presented) {
    unsigned difference = expected.size() == presented.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto theirs = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0U;
        difference |= static_cast<unsigned char>(expected[i]) ^ theirs;
    }
    return difference == 0;
}

struct CommandKey {
    bool plugin = false;
    std::string_view plugin_name;
    std::string_view command;  // the part after the plugin name, or the whole key
};

[[nodiscard]] CommandKey split_key(std::string_view key) {
    if (!key.starts_with(PLUGIN_PREFIX)) return {false, {}, key};
    std::string_view rest = key.substr(PLUGIN_PREFIX.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return {true, rest, {}};
    std::string_view command = rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));
    return {true, rest.substr(0, bar), command};
}

[[nodiscard]] nlohmann::json refusal(std::string text) { return nlohmann::json(std::move(text)); }

}  // namespace

std::optional<CallerOrigin> classify_caller(const IpcRequest& request, const BridgeTargets& targets) {
    std::string_view address = request.page_url;
    if (request.over_bridge_scheme) {
        if (!request.origin_header) return std::nullopt;
        address = *request.origin_header;
    }
    auto page = url::Url::parse(address);
    if (!page) return std::nullopt;

    if (page->scheme() == targets.content_scheme && page->host_raw() == targets.content_host) {
        return CallerOrigin{CallerOriginLocal{}};
    }
    if (const auto& base = targets.content_base_url) {
        if (page->scheme() == base->scheme() && page->host_raw() == base->host_raw() &&
            page->port_number() == base->port_number()) {
            return CallerOrigin{CallerOriginLocal{}};
        }
    }
    if (std::ranges::find(targets.custom_schemes, page->scheme()) != targets.custom_schemes.end()) {
        return CallerOrigin{CallerOriginLocal{}};
    }
    return CallerOrigin{std::move(*page)};
}

void dispatch_ipc(IpcRequest request, const BridgeTargets& targets) {
    const auto origin = classify_caller(request, targets);
    if (!keys_equal(targets.invoke_key, request.invoke_key)) return;
    if (!origin) {
        // Nothing is looked up for a caller whose address is unknown; it is told so rather than left waiting.
        InvokeResolver(std::move(request.respond)).reject(refusal(std::string(UNKNOWN_ORIGIN)));
        return;
    }

    // A sandboxed document runs in an opaque origin although its address names a site: it is not that site, and no
    // rule admits it. The program's own content keeps its grants whatever origin the engine gives its scheme.
    const bool remote = std::holds_alternative<url::Url>(*origin);
    const bool sandboxed = remote && request.opaque_origin;

    // Every name that rules, plugins and handlers know is UTF-8 text, so a name that held a lone surrogate is none
    // of them: it is not looked up by the text that shows it, and it reaches no plugin or handler.
    const bool well_formed = request.command_well_formed;
    std::optional<Grants> grants;
    bool check_app_commands = true;
    if (targets.authority != nullptr && !sandboxed) {
        std::unique_lock<std::mutex> lock;
        if (targets.authority_mutex != nullptr) lock = std::unique_lock(*targets.authority_mutex);
        if (well_formed) {
            grants = targets.authority->find_grants(request.command, request.window_label, request.webview_label,
                                                    *origin);
        }
        check_app_commands = targets.authority->check_app_commands;
    }

    const InvokeResolver resolver(std::move(request.respond));
    const CommandKey key = split_key(request.command);
    const bool decided_by_grants =
        request.command != CHANNEL_FETCH_COMMAND && (key.plugin || check_app_commands || remote);
    if (decided_by_grants && !grants) {
        resolver.reject(refusal(acl_refusal(request.command)));
        return;
    }
    if (!well_formed) {
        resolver.reject(refusal("Command " + request.command + " not found"));
        return;
    }

    // Without an application (unit tests) the handler gets a handle to none; Invoke::window() then fails.
    AppHandle app = targets.app ? *targets.app : AppHandle(nullptr);
    Grants kept = grants ? std::move(*grants) : Grants{};
    ScopeSource scope_source{targets.authority, targets.authority_mutex,
                             key.plugin ? std::string(key.plugin_name) : std::string(APP_MANIFEST)};
    const Invoke invoke(std::move(app), std::string(key.command), std::move(request.body),
                        std::move(request.window_label), std::move(request.webview_label), resolver, std::move(kept),
                        std::move(scope_source));

    if (key.plugin) {
        Plugin* plugin = targets.find_plugin ? targets.find_plugin(key.plugin_name) : nullptr;
        if (plugin == nullptr) {
            resolver.reject(refusal("plugin " + std::string(key.plugin_name) + " not found"));
        } else if (!plugin->extend_api(invoke)) {
            resolver.reject(refusal("Command " + std::string(key.command) + " not found"));
        }
        return;
    }
    if (!targets.app_handler || !targets.app_handler(invoke)) {
        resolver.reject(refusal("Command " + request.command + " not found"));
    }
}

}  // namespace quarn::detail
