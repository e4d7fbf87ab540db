// The path of the running executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn {

// Why the path is not available: an operating-system error (`code`), or a refusal of our own (`message`).
struct ExecutablePathError {
    std::error_code code;
    std::string message;
};

using ExecutablePath = std::expected<std::filesystem::path, ExecutablePathError>;

// The path of the running executable, determined once per run, on first use, from /proc/self/exe and then checked
// as checked_executable_path() does. Every later call gives the same answer, even after the file has moved.
[[nodiscard]] const ExecutablePath& current_executable_path();

// `reported`, the executable's path as the system gave it, refused when it or one of its parent directories is a
// symbolic link (a link is a place another program can redirect), otherwise made canonical.
[[nodiscard]] ExecutablePath checked_executable_path(const std::filesystem::path& reported);

}  // namespace quarn
