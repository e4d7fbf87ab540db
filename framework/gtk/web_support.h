// The parts of the web view set-up that need no display: the bridge script and its messages, the address of the
// application's own pages, and the language list handed to WebKit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/ipc.h"

namespace quarn::gtk {

// The name of the script message handler, as the page sees it (window.webkit.messageHandlers.quarn).
inline constexpr const char* kMessageHandlerName = "quarn";
inline constexpr const char* kAssetScheme = "quarn";

// The script injected at document start into the top frame: defines window.__QUARN_INTERNALS__.invoke.
[[nodiscard]] std::string bridge_script(std::string_view invoke_key);

struct BridgeMessage {
    std::string command;
    std::string invoke_key;
    InvokeBody body;
    // The address of the sending document, as its script saw it: tells apart the web views that share one content
    // manager (a window and its pop-ups), and must match the document the view holds. Never taken as the caller's
    // address.
    std::string document_url;
};

// A message posted by the bridge script (JSON text); nullopt when its shape is wrong (href is required).
[[nodiscard]] std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text);

// The reply the bridge script expects: {"ok": bool, "value": <json>}.
[[nodiscard]] std::string bridge_reply(bool ok, const nlohmann::json& value);

// "quarn://localhost/" followed by `path` without its leading slashes.
[[nodiscard]] std::string app_content_url(std::string_view path);

// GLib language names ("nl_NL.UTF-8", "de", "C") as language tags ("nl-NL", "de"), in order, without duplicates;
// "C" and "POSIX" are left out.
[[nodiscard]] std::vector<std::string> language_tags(const char* const* names);

}  // namespace quarn::gtk
