// The default window icon, rasterized from assets/logo.svg by scripts/make-icon.
#pragma once

#include <cstdint>
#include <span>

namespace harlume::config {

struct WindowIcon {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;  // straight alpha, rows top to bottom, 4 bytes a pixel: R, G, B, A
};

extern const WindowIcon DEFAULT_WINDOW_ICON;

}  // namespace harlume::config
