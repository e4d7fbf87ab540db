/*
 * Writes unpacked archive entries under a root folder that is opened once. Every parent path
 * component is resolved with openat from an already-open descriptor, using O_NOFOLLOW, so no
 * symbolic link inside the tree is followed on the way to an entry. Open folder descriptors are
 * cached by relative path in folders_. Each entry method first calls trim_cache and then
 * open_folder for the entry's parent. Folder metadata waits in pending_ until finish, which
 * applies modes and times deepest first, closes the cache and calls syncfs. A File returned by
 * file or hard_link takes the entry's bytes, and its close applies the final size, mode and times.
 */
#include "updates/engine/disk_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace harlume::updates::engine {

namespace {

// Open folders kept between entries; past this many the cache starts afresh before the next entry (archives list
// a folder's entries together, so the folders in use come back with the next walk).
constexpr std::size_t kCachedFolders = 256;

// Implicit parents get the usual mode, less the process's umask; a folder of the archive starts owner-only and gets
// its own mode at the end.
constexpr mode_t kImplicitFolderMode = 0777;
// Archive folders stay owner-only until finish sets their mode, and new files stay owner-only
// until File::close sets theirs.
constexpr mode_t kNewEntryMode = 0700;
constexpr mode_t kNewFileMode = 0600;

// By default errno is read at the call site, before the message is built; a caller that makes
// other calls first passes the saved value in. The text reads "unpacking the update archive:
// <call> <path>: <system message>".
IoError system_failure(const char* call, std::string_view path, int error = errno) {
    const std::error_code code(error, std::system_category());
    return IoError(code,
                   "unpacking the update archive: " + std::string(call) + " " + lossy_utf8(path) + ": " + code.message());
}

std::unexpected<WriteError> failed(const char* call, std::string_view path, int error = errno) {
    return std::unexpected(WriteError(system_failure(call, path, error)));
}

// A Refusal is a rule of this writer, not a system error; hard_link and finish tell the two kinds
// apart.
std::unexpected<WriteError> refused(std::string why) { return std::unexpected(WriteError(Refusal{std::move(why)})); }

constexpr const char* kThroughSymlink = "its path passes through a symbolic link";

// "a/b/c" -> {"a/b", "c"}; "c" -> {"", "c"}.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::array<timespec, 2> times_of(const EntryMetadata& metadata) {
    // UTIME_OMIT leaves untouched any time the archive does not give.
    const timespec omit{0, UTIME_OMIT};
    return {metadata.accessed.value_or(omit), metadata.modified.value_or(omit)};
}

// When neither time is given, utimensat and futimens are not called at all.
bool changes_times(const EntryMetadata& metadata) { return metadata.accessed || metadata.modified; }

}  // namespace

std::expected<DiskWriter, IoError> DiskWriter::open(const std::filesystem::path& root) {
    // O_DIRECTORY refuses a root that is not a folder, and every later path is resolved from this
    // descriptor.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before display_path runs, since that call could change it.
        const int error = errno;
        return std::unexpected(system_failure("open", display_path(root), error));
    }
    return DiskWriter(fd);
}

DiskWriter::DiskWriter(DiskWriter&& other) noexcept
    : root_(std::exchange(other.root_, -1)), folders_(std::move(other.folders_)), pending_(std::move(other.pending_)) {
    // root_ becomes -1 and folders_ is emptied, so the moved-from writer's destructor closes none
    // of the descriptors that now belong to this one.
    other.folders_.clear();
}

// Cached folders and the root are closed even when finish never ran; in that case the pending
// folder modes are never applied.
DiskWriter::~DiskWriter() {
    close_cached_folders();
    if (root_ >= 0) ::close(root_);
}

// This runs before each entry, not inside open_folder, so a descriptor open_folder has just
// returned is never closed under its caller, even when hard_link resolves two folders in turn.
void DiskWriter::trim_cache() {
    if (folders_.size() >= kCachedFolders) close_cached_folders();
}

void DiskWriter::close_cached_folders() {
    for (const auto& [path, fd] : folders_) ::close(fd);
    folders_.clear();
}

WriteResult<int> DiskWriter::open_folder(std::string_view path) {
    // The empty path is the root itself, which is never cached. Every other descriptor returned
    // here belongs to folders_ and must not be closed by the caller.
    if (path.empty()) return root_;
    if (const auto cached = folders_.find(std::string(path)); cached != folders_.end()) return cached->second;

    // The nearest open folder above, then every component below it opened on its own, without following a link.
    std::size_t start = 0;
    int parent = root_;
    // The loop walks back through the path's proper prefixes, longest first. For "a/b/c" with only
    // "a" cached, "a/b" misses and "a" hits, so the walk below starts at "b" from a's descriptor.
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (const auto cached = folders_.find(std::string(path.substr(0, slash))); cached != folders_.end()) {
            parent = cached->second;
            start = slash + 1;
            break;
        }
    }
    // Each component opened is cached under its prefix, so a later entry in the same folder needs
    // a single lookup. The loop ends once start passes the end of the path.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string name(path.substr(start, end - start));
        const std::string_view here = path.substr(0, end);
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A missing component is created. EEXIST is let through in case the name appeared in the
        // meantime, and the reopen still refuses a link.
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(parent, name.c_str(), kImplicitFolderMode) != 0 && errno != EEXIST) {
                return failed("mkdirat", here);
            }
            fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            // A link is refused; a file or anything else in the way is replaced by a folder.
            struct stat status {};
            // O_NOFOLLOW reports a link as ELOOP and O_DIRECTORY reports a non-folder as ENOTDIR,
            // so this stat tells which of the two is there.
            if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failed("fstatat", here);
            if (S_ISLNK(status.st_mode)) return refused(kThroughSymlink);
            if (::unlinkat(parent, name.c_str(), 0) != 0) return failed("unlinkat", here);
            if (::mkdirat(parent, name.c_str(), kImplicitFolderMode) != 0) return failed("mkdirat", here);
            fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return failed("openat", here);
        folders_.emplace(std::string(here), fd);
        parent = fd;
        start = end + 1;
    }
    return parent;
}

// After a folder is removed, its path and every path below it leave pending_ and the cache, so a
// later entry reopens the new folder instead of using a descriptor of the removed one. The
// trailing slash keeps "a/bc" from matching "a/b".
void DiskWriter::forget_folder(std::string_view path) {
    const std::string prefix = std::string(path) + "/";
    const auto gone = [&](std::string_view other) { return other == path || other.starts_with(prefix); };
    std::erase_if(pending_, [&](const auto& item) { return gone(item.first); });
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (gone(it->first)) {
            ::close(it->second);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

// Clears the name for a new entry: an empty slot is fine, a folder is removed with AT_REMOVEDIR
// (which works only on an empty folder, so a full one ends the entry with the rmdir failure), and
// anything else is unlinked.
WriteResult<> DiskWriter::make_room(int parent, std::string_view path, std::string_view name) {
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(parent, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return failed("fstatat", path);
    }
    if (S_ISDIR(status.st_mode)) {
        if (::unlinkat(parent, entry.c_str(), AT_REMOVEDIR) != 0) return failed("rmdir", path);
        forget_folder(path);
        return {};
    }
    if (::unlinkat(parent, entry.c_str(), 0) != 0) return failed("unlinkat", path);
    return {};
}

WriteResult<> DiskWriter::folder(std::string_view path, const EntryMetadata& metadata) {
    trim_cache();
    const auto [above, name] = split_last(path);
    const auto parent = open_folder(above);
    if (!parent) return std::unexpected(parent.error());
    const std::string entry(name);
    // The folder is created owner-only so its entries can be written into it, whatever its final
    // mode will be.
    if (::mkdirat(*parent, entry.c_str(), kNewEntryMode) != 0) {
        if (errno != EEXIST) return failed("mkdirat", path);
        // An existing folder stays, with what is in it; anything else there, a link included, gives way.
        struct stat status {};
        if (::fstatat(*parent, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failed("fstatat", path);
        if (!S_ISDIR(status.st_mode)) {
            if (auto room = make_room(*parent, path, name); !room) return std::unexpected(room.error());
            if (::mkdirat(*parent, entry.c_str(), kNewEntryMode) != 0) return failed("mkdirat", path);
        }
    }
    // A folder listed twice keeps its later metadata.
    pending_.insert_or_assign(std::string(path), metadata);
    return {};
}

WriteResult<DiskWriter::File> DiskWriter::file(std::string_view path) {
    trim_cache();
    const auto [above, name] = split_last(path);
    const auto parent = open_folder(above);
    if (!parent) return std::unexpected(parent.error());
    const std::string entry(name);
    // O_EXCL with O_NOFOLLOW never opens what is already at the name, a link included; on EEXIST
    // the name is cleared and the open is tried once more.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(*parent, entry.c_str(), kFlags, kNewFileMode);
    if (fd < 0 && errno == EEXIST) {
        if (auto room = make_room(*parent, path, name); !room) return std::unexpected(room.error());
        fd = ::openat(*parent, entry.c_str(), kFlags, kNewFileMode);
    }
    if (fd < 0) return failed("openat", path);
    return File(fd, path);
}

WriteResult<> DiskWriter::symlink(std::string_view path, std::string_view target, const EntryMetadata& metadata) {
    trim_cache();
    const auto [above, name] = split_last(path);
    const auto parent = open_folder(above);
    if (!parent) return std::unexpected(parent.error());
    const std::string entry(name);
    const std::string destination(target);
    // The target is stored as given and is not resolved here.
    if (::symlinkat(destination.c_str(), *parent, entry.c_str()) != 0) {
        if (errno != EEXIST) return failed("symlinkat", path);
        if (auto room = make_room(*parent, path, name); !room) return std::unexpected(room.error());
        if (::symlinkat(destination.c_str(), *parent, entry.c_str()) != 0) return failed("symlinkat", path);
    }
    // The link's own times (a link has no mode of its own here).
    if (changes_times(metadata)) {
        const auto times = times_of(metadata);
        // AT_SYMLINK_NOFOLLOW sets the times of the link itself, not of what it points to.
        if (::utimensat(*parent, entry.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
            return failed("utimensat", path);
        }
    }
    return {};
}

WriteResult<std::optional<DiskWriter::File>> DiskWriter::hard_link(std::string_view path, std::string_view target,
                                                                   LinkContents contents) {
    trim_cache();
    const auto [target_above, target_name] = split_last(target);
    // Resolving the target's folder creates any missing folders on the way, as for any entry, and
    // a link in that path is reported as a link outside the update folder.
    const auto target_parent = open_folder(target_above);
    if (!target_parent) {
        if (std::holds_alternative<Refusal>(target_parent.error())) {
            return refused("it links to a file outside the update folder");
        }
        return std::unexpected(target_parent.error());
    }
    const std::string target_entry(target_name);
    struct stat status {};
    if (::fstatat(*target_parent, target_entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed("fstatat", target);
    }
    // The stat does not follow links, so a target that is itself a link, a folder or a device is
    // refused.
    if (!S_ISREG(status.st_mode)) return refused("it links to something other than a regular file of the update");

    const auto [above, name] = split_last(path);
    const auto parent = open_folder(above);
    if (!parent) return std::unexpected(parent.error());
    const std::string entry(name);
    // Without AT_SYMLINK_FOLLOW, linkat links the name itself: the regular file seen just above.
    if (::linkat(*target_parent, target_entry.c_str(), *parent, entry.c_str(), 0) != 0) {
        if (errno != EEXIST) return failed("linkat", path);
        if (auto room = make_room(*parent, path, name); !room) return std::unexpected(room.error());
        if (::linkat(*target_parent, target_entry.c_str(), *parent, entry.c_str(), 0) != 0) {
            return failed("linkat", path);
        }
    }
    // When contents are to come, the file that both names share is opened and truncated, so the
    // target's data is truncated too.
    if (contents == LinkContents::None) return std::nullopt;
    const int fd = ::openat(*parent, entry.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed("openat", path);
    return std::optional<File>(File(fd, path));
}

std::expected<void, IoError> DiskWriter::finish() {
    // Deepest first: a folder that ends up read-only has nothing left to be written into it.
    std::vector<std::pair<std::string, EntryMetadata>> folders(pending_.begin(), pending_.end());
    const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    // Sorted deepest first, then by name: "a/b", with one slash, is set before "a", with none.
    std::sort(folders.begin(), folders.end(), [&](const auto& a, const auto& b) {
        const auto da = depth(a.first);
        const auto db = depth(b.first);
        return da != db ? da > db : a.first < b.first;
    });
    for (const auto& [path, metadata] : folders) {
        trim_cache();
        const auto fd = open_folder(path);
        if (!fd) {
            // Only an IoError can leave finish, so a Refusal (a link found in the path) becomes an
            // ELOOP failure.
            if (const auto* io = std::get_if<IoError>(&fd.error())) return std::unexpected(*io);
            return std::unexpected(system_failure("openat", path, ELOOP));
        }
        if (::fchmod(*fd, metadata.mode) != 0) return std::unexpected(system_failure("fchmod", path));
        if (changes_times(metadata)) {
            const auto times = times_of(metadata);
            if (::futimens(*fd, times.data()) != 0) return std::unexpected(system_failure("futimens", path));
        }
    }
    // The cache is closed before syncfs, while root_ stays open until the destructor.
    pending_.clear();
    close_cached_folders();
    // Closing a file does not report data the file system could not write after all; its record of failed writes
    // is read here, once for the whole tree.
    if (::syncfs(root_) != 0) return std::unexpected(system_failure("syncfs", "."));
    return {};
}

// A File destroyed without close still has its descriptor closed, but its final size and metadata
// are never applied.
DiskWriter::File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> DiskWriter::File::write(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // The plain write where the data follows on; a positioned one after a hole.
        const ssize_t written = offset == position_
                                    ? ::write(fd_, bytes.data(), bytes.size())
                                    : ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            // An interrupted write is retried, and a short write loops on for the rest.
            if (errno == EINTR) continue;
            return std::unexpected(system_failure("write", path_));
        }
        // A write of zero bytes would loop forever, so it is reported as EIO.
        if (written == 0) return std::unexpected(system_failure("write", path_, EIO));
        // position_ follows the descriptor's own offset, which only plain writes move. With
        // position_ at 0, 100 bytes at 0 go by write and position_ becomes 100. Then 50 bytes at
        // 200 go by pwrite, position_ stays 100 and end_ becomes 250.
        const bool positioned = offset != position_;
        offset += written;
        if (!positioned) position_ = offset;
        end_ = std::max(end_, offset);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, IoError> DiskWriter::File::close(std::int64_t size, const EntryMetadata& metadata) {
    // fd_ is taken first so the destructor never closes it again, whether this close succeeds or
    // fails.
    const int fd = std::exchange(fd_, -1);
    const auto fail = [&](const char* call) {
        // errno is saved before the close that follows can change it.
        const int error = errno;
        ::close(fd);
        return std::unexpected(system_failure(call, path_, error));
    };
    // This only extends the file, so a trailing hole the archive left becomes part of it: with 250
    // bytes written and a size of 4096, the file grows to 4096. A size below end_ leaves the file
    // as written.
    if (size > end_ && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("ftruncate");
    // The final mode replaces the owner-only 0600 once all writing is done.
    if (::fchmod(fd, metadata.mode) != 0) return fail("fchmod");
    if (changes_times(metadata)) {
        const auto times = times_of(metadata);
        if (::futimens(fd, times.data()) != 0) return fail("futimens");
    }
    // An EINTR from close is not counted as a failure.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(system_failure("close", path_));
    return {};
}

}  // namespace harlume::updates::engine
