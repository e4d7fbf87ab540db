// The engine's network, signature and archive work as a module of the bundle.
//
// The HTTP client (libcurl and its TLS, SSH and LDAP libraries), the signature check (libsodium) and the unpacking
// (libarchive) weigh about fifteen shared libraries that a start-up never needs: the first update check comes seconds
// after the window. The program is therefore linked without them. Its definitions of the engine's entry points
// below open Contents/PlugIns/libharlume-updater.so on first use and call on into it; the module holds the real
// ones and leaves everything else (the runtime, the error kinds, the framework) to the program, which exports it.
// Tests and tools link the engine whole and never see the module.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/minisign/minisign.h"
#include "updates/engine/download.h"
#include "updates/engine/error.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine::module {

// The module's folder in the bundle's Contents, and its file. Not Contents/Frameworks: WebKit loads every library of
// that folder into every web process as an extension of its own.
inline constexpr std::string_view FOLDER = "PlugIns";
inline constexpr std::string_view FILE_NAME = "libharlume-updater.so";
// The one symbol the module exports for the program: a C function of type Entry.
inline constexpr const char* ENTRY_SYMBOL = "harlume_updater_operations";

// The module's operations; each is the engine function of the same name.
struct Operations {
    asio::awaitable<std::expected<std::optional<Update>, UpdateError>> (*check_release)(Updater updater);
    asio::awaitable<std::expected<ArchiveBytes, UpdateError>> (*download_update)(
        const Update& update, ChunkCallback on_chunk, FinishCallback on_finish);
    asio::awaitable<std::expected<void, UpdateError>> (*download_and_install)(const Update& update,
                                                                             ChunkCallback on_chunk,
                                                                             FinishCallback on_finish);
    std::expected<void, UpdateError> (*install_update)(const Update& update, std::span<const std::uint8_t> archive);
    std::expected<void, UpdateError> (*install_macos_bundle)(const Update& update,
                                                             std::span<const std::uint8_t> archive);
    std::expected<void, UpdateError> (*verify_update_signature)(const Update& update,
                                                                std::span<const std::uint8_t> archive,
                                                                const minisign::DataDigest* archive_digest);
};

// The module's entry: its operations when `build` names the build it was made with, else null (a module of another
// build shares no types with this program).
using Entry = const Operations* (*)(const char* build);

// Opens the module file of the running program's bundle and keeps it open, so that the module opened later is the
// one that came with this program even when the bundle is replaced meanwhile. Called once, first thing at start.
void keep_module_file();

}  // namespace harlume::updates::engine::module
