#include "config/icon.h"

namespace harlume::config {

namespace embedded {
// Generated from assets/icon-32x32.rgba; the generator fails the build unless the file has exactly this size.
extern const std::uint8_t DEFAULT_WINDOW_ICON_RGBA[32 * 32 * 4];
}  // namespace embedded

constinit const WindowIcon DEFAULT_WINDOW_ICON{32, 32, embedded::DEFAULT_WINDOW_ICON_RGBA};

}  // namespace harlume::config
