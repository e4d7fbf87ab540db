// Writing an unpacked tree under one folder through descriptors: every name is opened one component at a time,
// relative to the folder above it, and no symbolic link is ever followed, whatever earlier entries made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "updates/engine/error.h"

namespace harlume::updates::engine {

// What an entry asks for besides its contents. Owners are never set.
struct EntryMetadata {
    mode_t mode = 0;                    // permission bits, setuid, setgid and sticky included
    std::optional<timespec> modified;   // nullopt: left as the write leaves it
    std::optional<timespec> accessed;   // nullopt: left as it is
};

// An entry the writer will not write, with the reason ("its path passes through a symbolic link"); the caller names
// the entry.
struct Refusal {
    std::string why;
};
using WriteError = std::variant<IoError, Refusal>;
template <typename T = void>
using WriteResult = std::expected<T, WriteError>;

// Paths given to the writer are relative to its folder: components joined by single "/", none of them "", "." or
// "..", and never "" (the folder itself).
class DiskWriter {
public:
    class File;

    [[nodiscard]] static std::expected<DiskWriter, IoError> open(const std::filesystem::path& root);
    DiskWriter(DiskWriter&& other) noexcept;
    DiskWriter& operator=(DiskWriter&&) = delete;
    DiskWriter(const DiskWriter&) = delete;
    ~DiskWriter();

    // A folder, made with missing parents; its mode and times are applied by finish(), after everything in it has
    // been written. An existing folder is kept; anything else at the path is replaced.
    [[nodiscard]] WriteResult<> folder(std::string_view path, const EntryMetadata& metadata);
    // A new regular file, empty, replacing whatever other than a folder with contents is at the path.
    [[nodiscard]] WriteResult<File> file(std::string_view path);
    [[nodiscard]] WriteResult<> symlink(std::string_view path, std::string_view target, const EntryMetadata& metadata);
    // A second name for the regular file at `target`; a target that is not a regular file under the folder (a
    // symbolic link, a folder, a path through a link) is refused. With `contents`, the file is emptied and answered
    // for writing them.
    enum class LinkContents { None, Rewritten };
    [[nodiscard]] WriteResult<std::optional<File>> hard_link(std::string_view path, std::string_view target,
                                                             LinkContents contents);

    // Applies the folders' modes and times, deepest first, and waits until the file system holds everything.
    [[nodiscard]] std::expected<void, IoError> finish();

private:
    explicit DiskWriter(int root) : root_(root) {}

    // The descriptor of the folder at `path` ("" is the root), made with missing parents on the way.
    [[nodiscard]] WriteResult<int> open_folder(std::string_view path);
    // Removes what is at `name` in `parent` (a folder only when empty) so that the entry can take its place.
    [[nodiscard]] WriteResult<> make_room(int parent, std::string_view path, std::string_view name);
    void forget_folder(std::string_view path);
    // Bounds the open folders; called before an operation, so a descriptor the operation holds stays open.
    void trim_cache();
    void close_cached_folders();

    int root_ = -1;
    std::unordered_map<std::string, int> folders_;               // open folders by path, a bounded cache
    std::unordered_map<std::string, EntryMetadata> pending_;     // folders' modes and times, applied by finish()
};

// A regular file being written. Its metadata applies when it is closed; a file dropped unclosed keeps none.
class DiskWriter::File {
public:
    File(File&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), position_(other.position_),
          end_(other.end_) {}
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    ~File();

    // Writes `bytes` at `offset`; a gap before it is a hole of the file.
    [[nodiscard]] std::expected<void, IoError> write(std::int64_t offset, std::span<const std::uint8_t> bytes);
    // Extends the file to `size` (a trailing hole), applies the mode and times, and closes it.
    [[nodiscard]] std::expected<void, IoError> close(std::int64_t size, const EntryMetadata& metadata);

private:
    friend class DiskWriter;
    File(int fd, std::string_view path) : fd_(fd), path_(path) {}

    int fd_ = -1;
    std::string path_;  // for messages
    std::int64_t position_ = 0;  // where the descriptor's offset stands
    std::int64_t end_ = 0;       // the end of what was written
};

}  // namespace harlume::updates::engine
