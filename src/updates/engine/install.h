// Installing an update: the application bundle is replaced by the bundle inside the verified update archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "quarn/error.h"
#include "updates/engine/error.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {

// Hands a task to the main thread (at once when already there); answers whether it was accepted.
using MainThreadDispatch = std::function<quarn::Result<>(std::function<void()>)>;

// Unpacks `archive` next to the bundle at `extract_path` and exchanges the two in one step; falls back to a rename
// chain, and, when the user may not change the bundle, to the system's privileged exchange (whose AppleScript runs
// on the main thread through `run_on_main_thread`). Synchronous; the caller restarts the program.
[[nodiscard]] std::expected<void, UpdateError> install_macos_bundle(const std::filesystem::path& extract_path,
                                                                    const MainThreadDispatch& run_on_main_thread,
                                                                    std::span<const std::uint8_t> archive);

// The same for the bundle and the main-thread hook of `update`.
[[nodiscard]] std::expected<void, UpdateError> install_macos_bundle(const Update& update,
                                                                    std::span<const std::uint8_t> archive);

// The system's temporary directory: TMPDIR when set, else "/tmp" (this system has no per-user one).
[[nodiscard]] std::filesystem::path system_temp_dir();

}  // namespace harlume::updates::engine
