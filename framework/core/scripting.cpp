/*
 * Script execution is unavailable: run_applescript always fails with a fixed message.
 */
#include "quarn/scripting.h"

#include <string>

namespace quarn {

Result<> run_applescript(std::string_view /*source*/) { return fail(std::string(APPLESCRIPT_UNAVAILABLE)); }

}  // namespace quarn
