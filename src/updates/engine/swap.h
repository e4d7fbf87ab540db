// Moving bundles into place: the atomic exchange, the rename chain with its restore, the privileged exchange's
// command texts and the recovery of a previous bundle that a failed move left stranded.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/engine/error.h"

namespace harlume::updates::engine {

// Exchanges the two paths in one step (renameat2 with RENAME_EXCHANGE). A path holding a zero byte fails with
// an invalid-input error before any system call.
[[nodiscard]] std::expected<void, IoError> swap_paths(const std::filesystem::path& first,
                                                      const std::filesystem::path& second);

// The rename chain: bundle -> backup, then updated -> bundle; when the second rename fails, the backup goes back
// to the bundle's path (its outcome ignored) and the chain fails with the second rename's error.
[[nodiscard]] std::expected<void, IoError> move_with_restore(const std::filesystem::path& bundle,
                                                             const std::filesystem::path& updated,
                                                             const std::filesystem::path& backup);

// The text as one single-quoted shell word (invalid UTF-8 shown as U+FFFD).
[[nodiscard]] std::string quote_shell_path(std::string_view text);
[[nodiscard]] std::string quote_shell_path(const std::filesystem::path& path);
// The text as an AppleScript string literal.
[[nodiscard]] std::string quote_applescript_string(std::string_view text);

// The JavaScript-for-Automation script that exchanges argv[0] and argv[1] and prints "swapped" or "failed".
extern const std::string_view EXCHANGE_SCRIPT;

// The shell text that, run as root, exchanges the updated directory with the bundle (or falls back to moving
// the bundle to the backup and the updated directory into place) and removes what is left of the old bundle.
[[nodiscard]] std::string build_privileged_swap_command(const std::filesystem::path& bundle,
                                                        const std::filesystem::path& updated,
                                                        const std::filesystem::path& backup);
// The AppleScript that runs `shell_command` with administrator privileges.
[[nodiscard]] std::string privileged_applescript(std::string_view shell_command);

// "Harlume.app" -> "Harlume (previous version).app": the stem, the marker, then "." and the extension if any.
[[nodiscard]] std::string previous_version_file_name(const std::filesystem::path& bundle);

// After a failed move: when the bundle's path is empty and the previous bundle waits at `backup`, moves it next to
// where the bundle was under its previous-version name, else into `home`, and answers where it now is; when
// neither place takes it, it stays at `backup` (and the caller keeps the directory holding it), which is answered.
// Nothing to recover (the bundle is in place, or there is no backup): nullopt.
[[nodiscard]] std::optional<std::filesystem::path> previous_version_name(
    const std::filesystem::path& bundle, const std::filesystem::path& backup,
    const std::optional<std::filesystem::path>& home);

}  // namespace harlume::updates::engine
