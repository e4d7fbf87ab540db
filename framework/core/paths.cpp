#include <cstdlib>

#include "quarn/app.h"

namespace quarn {
namespace {

// An XDG base directory: the variable when it holds an absolute path, else the default under the home folder.
Result<std::filesystem::path> xdg_dir(const PathResolver& paths, const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
    auto home = paths.home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> PathResolver::home_dir() const {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return fail("could not find the home directory");
    return std::filesystem::path(home);
}

Result<std::filesystem::path> PathResolver::app_data_dir() const {
    auto base = xdg_dir(*this, "XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::app_config_dir() const {
    auto base = xdg_dir(*this, "XDG_CONFIG_HOME", ".config");
    if (!base) return base;
    return *base / identifier_;
}

}  // namespace quarn
