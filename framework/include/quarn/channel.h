// Channels: a page passes a channel object with a command; the native side sends it JSON messages during the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarn/error.h"
#include "quarn/window.h"

namespace quarn {

// The form in which the invoke script hands a channel object over: this prefix, then the channel's number.
inline constexpr std::string_view CHANNEL_REFERENCE_PREFIX = "__CHANNEL__:";

class Channel {
public:
    Channel(WebviewWindow window, std::uint32_t id) : window_(std::move(window)), id_(id) {}

    // The channel's number from its reference "__CHANNEL__:N" (N a decimal unsigned 32-bit number, nothing else).
    [[nodiscard]] static std::optional<std::uint32_t> parse_reference(std::string_view reference);

    [[nodiscard]] std::uint32_t id() const { return id_; }
    // Sends one message to the page; callable from any thread. Messages sent from one thread arrive in order.
    Result<> send(const nlohmann::ordered_json& message) const;
    // The same for a message already written as JSON text.
    Result<> send_text(std::string message) const;

private:
    WebviewWindow window_;
    std::uint32_t id_;
};

}  // namespace quarn
