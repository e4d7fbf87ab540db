/*
 * Puts bundles into place on disk and builds the text for a privileged exchange. swap_paths
 * exchanges two paths in one system call, and move_with_restore is the two-rename fallback. The
 * quoting helpers feed build_privileged_swap_command, whose shell text privileged_applescript
 * wraps for running as administrator. previous_version_name rescues a backup left stranded when a
 * move failed.
 */
#include "updates/engine/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

namespace harlume::updates::engine {

namespace fs = std::filesystem;

namespace {

// Every occurrence of `from`, left to right; the replacement is not searched again.
std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    // The size of `text` is only a lower bound: the output grows whenever `to` is longer than one
    // character.
    out.reserve(text.size());
    for (const char c : text) {
        if (c == from) {
            out.append(to);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool exists_no_follow(const fs::path& path) {
    struct stat status {};
    // lstat does not follow links, so a dangling symlink counts as present.
    return ::lstat(path.c_str(), &status) == 0;
}

std::expected<void, IoError> rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<void, IoError> swap_paths(const fs::path& first, const fs::path& second) {
    // Names are handed to the system as C strings: a zero byte would silently cut one short.
    for (const fs::path* path : {&first, &second}) {
        if (path->native().find('\0') != std::string::npos) {
            return std::unexpected(
                IoError(std::make_error_code(std::errc::invalid_argument), "data provided contains a nul byte"));
        }
    }
    // RENAME_EXCHANGE fails unless both paths exist; on success neither path is removed, their
    // contents simply trade places.
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

std::expected<void, IoError> move_with_restore(const fs::path& bundle, const fs::path& updated,
                                               const fs::path& backup) {
    // When parking the bundle fails nothing has moved yet, and that error is returned.
    if (auto parked = rename_path(bundle, backup); !parked) return parked;
    auto placed = rename_path(updated, bundle);
    // The restore's own outcome is discarded; the caller always gets the second rename's error.
    if (!placed) (void)rename_path(backup, bundle);
    return placed;
}

std::string quote_shell_path(std::string_view text) {
    // Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    return "'" + replace_all(lossy_utf8(text), '\'', "'\\''") + "'";
}

std::string quote_shell_path(const fs::path& path) { return quote_shell_path(std::string_view(path.native())); }

std::string quote_applescript_string(std::string_view text) {
    return "\"" + replace_all(replace_all(text, '\\', "\\\\"), '"', "\\\"") + "\"";
}

const std::string_view EXCHANGE_SCRIPT =
    "function run(argv) {\n"
    "  ObjC.import(\"stdio\");\n"
    "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
    "}";

std::string build_privileged_swap_command(const fs::path& bundle, const fs::path& updated, const fs::path& backup) {
    // {0} is the script, {1} updated, {2} bundle and {3} backup. On "swapped", {1} now holds the
    // old bundle and is deleted. On "failed", the bundle moves to the backup and the updated copy
    // moves in; if that fails the backup moves back and the script exits 1. Any other output exits
    // 1.
    static constexpr std::string_view kTemplate =
        "case \"$(/usr/bin/osascript -l JavaScript -e {0} {1} {2} 2>/dev/null)\" in swapped) rm -rf {1};; "
        "failed) mv -f {2} {3} && { mv -f {1} {2} || { mv -f {3} {2}; exit 1; }; } && rm -rf {3};; *) exit 1;; esac";
    const std::array<std::string, 4> values{quote_shell_path(EXCHANGE_SCRIPT), quote_shell_path(updated),
                                            quote_shell_path(bundle), quote_shell_path(backup)};
    // One pass over the template: "{0}" to "{3}" are the placeholders, every other brace is the shell's.
    std::string out;
    for (std::size_t i = 0; i < kTemplate.size(); ++i) {
        // The bound keeps i + 2 inside the template. Shell braces such as "{ mv" fail the digit
        // test and are copied as they are.
        if (kTemplate[i] == '{' && i + 2 < kTemplate.size() && kTemplate[i + 1] >= '0' && kTemplate[i + 1] <= '3' &&
            kTemplate[i + 2] == '}') {
            out += values[static_cast<std::size_t>(kTemplate[i + 1] - '0')];
            // Skips the digit and the closing brace; the loop's ++i steps past the placeholder.
            i += 2;
        } else {
            out.push_back(kTemplate[i]);
        }
    }
    return out;
}

std::string privileged_applescript(std::string_view shell_command) {
    return "do shell script " + quote_applescript_string(shell_command) + " with administrator privileges";
}

std::string previous_version_file_name(const fs::path& bundle) {
    const std::string name = bundle.filename().native();
    // The last dot splits the name: "My.App.app" becomes "My.App (previous version).app". A
    // leading dot (".hidden") or no dot appends the marker at the end.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " (previous version)";
    return name.substr(0, dot) + " (previous version)" + name.substr(dot);
}

std::optional<fs::path> previous_version_name(const fs::path& bundle, const fs::path& backup,
                                              const std::optional<fs::path>& home) {
    // There is something to recover only when the bundle's path is empty and the backup exists.
    if (exists_no_follow(bundle) || !exists_no_follow(backup)) return std::nullopt;
    const std::string name = previous_version_file_name(bundle);
    std::optional<fs::path> candidates[] = {bundle.has_parent_path() ? std::optional(bundle.parent_path())
                                                                     : std::nullopt,
                                            home};
    for (const auto& directory : candidates) {
        if (!directory) continue;
        const fs::path candidate = *directory / name;
        // Taken names are skipped so that rename never replaces an existing file.
        if (exists_no_follow(candidate)) continue;
        // A failed rename moves on to the next directory.
        if (rename_path(backup, candidate)) return candidate;
    }
    // Neither directory took it, so the backup's own path is answered.
    return backup;
}

}  // namespace harlume::updates::engine
