// The running process as the system describes it.
#pragma once

#include <string>
#include <vector>

namespace quarn {

// The process's arguments, the program path first, as raw bytes (they need not be UTF-8).
[[nodiscard]] std::vector<std::string> process_arguments();

}  // namespace quarn
