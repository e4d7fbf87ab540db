// Start at login is turned on once, at the first start; afterwards it is the user's choice.
#pragma once

#include <string_view>

#include "quarn/app.h"

namespace harlume::shell {

// The marker file in the application data directory that records the default as applied.
inline constexpr std::string_view AUTOSTART_MARKER_NAME = "autostart-default-set";
inline constexpr std::string_view AUTOSTART_MARKER_CONTENT = "1";

// At the first start (no marker yet), enables start at login and writes the marker. Every step that fails is passed
// over: without a marker the default is simply applied again at the next start.
void apply_autostart_default(const quarn::AppHandle& app);

}  // namespace harlume::shell
