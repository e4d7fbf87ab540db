// The system's scripting service: compiles and runs an AppleScript text. Call it on the main thread.
#pragma once

#include <string_view>

#include "quarn/error.h"

namespace quarn {

// Success, or the text of the compile or execution error. This system has no AppleScript: every text fails with
// APPLESCRIPT_UNAVAILABLE.
[[nodiscard]] Result<> run_applescript(std::string_view source);

inline constexpr std::string_view APPLESCRIPT_UNAVAILABLE = "AppleScript is not available on this system";

}  // namespace quarn
