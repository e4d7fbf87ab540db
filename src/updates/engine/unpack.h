// Unpacking an update archive (a gzip-compressed tar archive holding one application bundle) from memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updates/engine/error.h"

namespace harlume::updates::engine {

// Where an archive entry goes, relative to the directory it is unpacked into: the entry's name without its first
// component (the archive's top folder, normally "<Name>.app"), components joined by "/"; "" for the top itself.
// A leading "." is a component of its own ("./X.app/a" gives "X.app/a"); other "." components and repeated or
// trailing slashes add nothing. Absolute names and names whose remainder holds ".." have no place: nullopt.
[[nodiscard]] std::optional<std::string> archive_entry_destination(std::string_view name);

// Unpacks every entry of `archive` into `destination`, an existing directory, in one streaming pass: regular files,
// directories, symbolic links and hard links, with their permission bits and modification times (no owners, no
// extended attributes; setuid and setgid only where the entry's owner and group are this process's); other kinds of
// entries are skipped. No symbolic link is followed, by a write or by a change of mode or times. An entry whose
// destination is refused, whose path passes through a symbolic link, or a hard link to anything but a regular file
// under `destination`, fails the unpack; so does anything that is not a gzip-compressed tar archive, is damaged or
// cut short, and every write the file system refuses. The unpack ends once the file system holds everything.
[[nodiscard]] std::expected<void, IoError> unpack_update_archive(std::span<const std::uint8_t> archive,
                                                                 const std::filesystem::path& destination);

}  // namespace harlume::updates::engine
