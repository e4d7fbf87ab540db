// The parts of the web view set-up that need no display: the bridge's messages, the address of the
// application's own pages, and the language list handed to WebKit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/ipc.h"

namespace quarn::gtk {

inline constexpr const char* kAssetScheme = "quarn";

struct BridgeMessage {
    std::string command;
    // False when the page's name held a lone surrogate, which `command` shows as U+FFFD.
    bool command_well_formed = true;
    std::string invoke_key;
    InvokeBody body;
    // The address of the calling document, as the web engine had it when the call was made.
    std::string document_url;
    // The calling document runs in an opaque origin (a sandbox).
    bool opaque_origin = false;
};

// A page command as the web process extension sends it (JSON text); nullopt when its shape is wrong.
[[nodiscard]] std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text);

// The reply the web process extension expects: {"ok": bool, "value": <json>}.
[[nodiscard]] std::string bridge_reply(bool ok, const nlohmann::ordered_json& value);

// "quarn://localhost/" followed by `path` without its leading slashes.
[[nodiscard]] std::string app_content_url(std::string_view path);

// GLib language names ("nl_NL.UTF-8", "de", "C") as language tags ("nl-NL", "de"), in order, without duplicates;
// "C" and "POSIX" are left out.
[[nodiscard]] std::vector<std::string> language_tags(const char* const* names);

}  // namespace quarn::gtk
