/*
 * Works out the running program's path from the one the kernel reports through /proc/self/exe. It
 * refuses a relative path or one in which any component is a symbolic link, then makes the path
 * canonical, and keeps the first result for the life of the process.
 */
#include "quarn/executable.h"

#include <sys/stat.h>

#include <cerrno>

namespace quarn {

ExecutablePath checked_executable_path(const std::filesystem::path& reported) {
    if (!reported.is_absolute()) {
        return std::unexpected(ExecutablePathError{std::make_error_code(std::errc::invalid_argument),
                                                   "the executable's path is not absolute: " + reported.string()});
    }
    // Every prefix of the path, from the first directory below the root down to the file itself.
    std::filesystem::path prefix = reported.root_path();
    for (const auto& component : reported.relative_path()) {
        prefix /= component;
        struct stat status{};
        // lstat rather than stat, so a link is reported as itself and not followed; a missing or
        // unreadable component fails with its errno and no message.
        if (::lstat(prefix.c_str(), &status) != 0) {
            return std::unexpected(ExecutablePathError{std::error_code(errno, std::system_category()), {}});
        }
        if (S_ISLNK(status.st_mode)) {
            return std::unexpected(ExecutablePathError{
                {}, "the executable's path contains a symbolic link: " + prefix.string()});
        }
    }
    std::error_code failure;
    auto canonical = std::filesystem::canonical(reported, failure);
    if (failure) return std::unexpected(ExecutablePathError{failure, {}});
    return canonical;
}

const ExecutablePath& current_executable_path() {
    // The static initializer runs once, even with concurrent callers, so every later call returns
    // the same result, success or failure alike.
    static const ExecutablePath path = []() -> ExecutablePath {
        std::error_code failure;
        auto reported = std::filesystem::read_symlink("/proc/self/exe", failure);
        if (failure) return std::unexpected(ExecutablePathError{failure, {}});
        return checked_executable_path(reported);
    }();
    return path;
}

}  // namespace quarn
