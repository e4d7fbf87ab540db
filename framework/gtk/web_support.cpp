/*
 * Converts between the bridge's JSON text and BridgeMessage or reply strings, and derives the app
 * page address and the language tags from plain strings.
 */
#include "web_support.h"

#include <algorithm>

namespace quarn::gtk {

std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text) {
    // Parsing without exceptions: bad text gives a discarded value instead of throwing.
    const auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto command = message.find("cmd");
    const auto key = message.find("key");
    const auto payload = message.find("payload");
    if (command == message.end() || !command->is_string()) return std::nullopt;
    if (key == message.end() || !key->is_string()) return std::nullopt;
    if (payload == message.end()) return std::nullopt;
    const auto href = message.find("href");
    if (href == message.end() || !href->is_string()) return std::nullopt;
    const auto opaque = message.find("opaque");
    if (opaque == message.end() || !opaque->is_boolean()) return std::nullopt;

    const auto well_formed = message.find("cmdWellFormed");
    // cmdWellFormed may be absent, which counts as true, but if present it must be a boolean.
    if (well_formed != message.end() && !well_formed->is_boolean()) return std::nullopt;

    BridgeMessage parsed{command->get<std::string>(), well_formed == message.end() || well_formed->get<bool>(),
                         key->get<std::string>(), nlohmann::json(), href->get<std::string>(), opaque->get<bool>()};
    const auto bytes = message.find("bytes");
    // Only a bytes field equal to true makes payload an array of byte values: [0, 255] gives two
    // bytes, while [256], [-1] or [1.5] rejects the whole message.
    if (bytes != message.end() && *bytes == true) {
        if (!payload->is_array()) return std::nullopt;
        std::vector<std::uint8_t> raw;
        raw.reserve(payload->size());
        for (const auto& element : *payload) {
            if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return std::nullopt;
            raw.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
        }
        parsed.body = std::move(raw);
    } else {
        // Otherwise the payload is kept as JSON of any type, null included.
        parsed.body = *payload;
    }
    return parsed;
}

std::string bridge_reply(bool ok, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["ok"] = ok;
    // A discarded value is sent as null; the replace handler turns invalid UTF-8 into U+FFFD
    // instead of throwing during dump.
    reply["value"] = value.is_discarded() ? nlohmann::ordered_json() : value;
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string app_content_url(std::string_view path) {
    const auto first = path.find_first_not_of('/');
    return std::string("quarn://localhost/") + std::string(first == std::string_view::npos ? "" : path.substr(first));
}

std::vector<std::string> language_tags(const char* const* names) {
    std::vector<std::string> tags;
    for (; names != nullptr && *names != nullptr; ++names) {
        std::string tag(*names);
        // Cuts at the codeset or modifier: "ca_ES@valencia" becomes "ca_ES", then "ca-ES" below;
        // ".UTF-8" leaves an empty tag, which is skipped.
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::ranges::replace(tag, '_', '-');
        // "nl_NL.UTF-8" followed by "nl_NL" yields "nl-NL" once, at its first position.
        if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(std::move(tag));
    }
    return tags;
}

}  // namespace quarn::gtk
