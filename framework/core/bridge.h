// The page-command bridge: classifies the caller, checks the invoke key, applies the access rules and hands an
// admitted call to its plugin or to the application's command handler.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/acl.h"
#include "quarn/app.h"
#include "quarn/ipc.h"

namespace quarn::detail {

struct BridgeTargets {
    const AccessAuthority* authority = nullptr;
    std::mutex* authority_mutex = nullptr;  // held only while the grants are looked up
    std::string invoke_key;
    // The framework's own content address (the asset scheme) and its base address for the application's content.
    std::string content_scheme = "quarn";
    std::string content_host = "localhost";
    std::optional<url::Url> content_base_url;
    // Custom URL schemes registered with the framework.
    std::vector<std::string> custom_schemes;
    std::function<Plugin*(std::string_view name)> find_plugin;
    InvokeHandler app_handler;
    std::optional<AppHandle> app;
};

// Local for the framework's own content, else Remote with the page's address; nullopt when the address (or, over
// the bridge's own scheme, the Origin header) is missing or not a valid URL.
[[nodiscard]] std::optional<CallerOrigin> classify_caller(const IpcRequest& request, const BridgeTargets& targets);

// Admits or refuses one request and answers it (a request without the right invoke key is dropped unanswered).
void dispatch_ipc(IpcRequest request, const BridgeTargets& targets);

}  // namespace quarn::detail
