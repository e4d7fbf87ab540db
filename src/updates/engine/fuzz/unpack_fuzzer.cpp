// libFuzzer harness for unpacking an update archive from memory: any bytes must unpack or fail with an error value,
// and nothing outside the folder unpacked into may change. Aborts on a violation, saying what changed.
//
// The folder unpacked into lies six levels deep in a sandbox of its own under TMPDIR
// (<sandbox>/level5/level4/level3/level2/level1/into), and the sandbox and each level hold outside/secret, a
// symbolic link outside/link to it and a folder outside/folder, so that a name climbing out with ".." or a link
// pointing up lands on something watched. Paths an archive names beyond the sandbox (absolute names and link
// targets, names with more ".." than the sandbox is deep) are watched one by one, with the folders above them; those
// missing in a temporary folder get a file or folder planted for the run, so that a rewrite or a change of mode
// through a link has something to change. Everything is compared by type, mode, owner, inode, link count, size,
// contents or link target, modification and change time.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "updates/engine/unpack.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLevels = 5;  // folders between the sandbox and the folder unpacked into
constexpr std::string_view kSecret = "secret";

bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string time_text(const timespec& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

std::string read_small_file(const fs::path& path, std::size_t size) {
    std::string bytes(size, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "(unreadable)";
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

// A new file holding kSecret; false (and no file) when that fails, or something is there already.
bool write_secret(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, kSecret.data(), kSecret.size()) == static_cast<ssize_t>(kSecret.size());
    ::close(fd);
    if (!written) ::unlink(path.c_str());
    return written;
}

// How closely a path is compared.
enum class Watch {
    Fully,         // everything, contents included: the sandbox and what is planted
    Stat,          // everything but contents: a file of the system's, which may be no file to read
    SharedFolder,  // type, mode, owner and inode: a folder others write in (TMPDIR, /), whose times come and go
};

std::string describe(const fs::path& path, Watch watch) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "missing" : std::string("unreadable: ") + std::strerror(errno);
    }
    char head[96];
    std::snprintf(head, sizeof head, "mode %o owner %u:%u inode %llu", static_cast<unsigned>(status.st_mode),
                  static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid),
                  static_cast<unsigned long long>(status.st_ino));
    std::string what = head;
    if (watch == Watch::SharedFolder && S_ISDIR(status.st_mode)) return what;
    what += " links " + std::to_string(status.st_nlink) + " size " + std::to_string(status.st_size) + " mtime " +
            time_text(status.st_mtim) + " ctime " + time_text(status.st_ctim);
    std::error_code error;
    if (S_ISLNK(status.st_mode)) {
        what += " -> " + fs::read_symlink(path, error).string();
    } else if (S_ISREG(status.st_mode) && watch == Watch::Fully) {
        what += " contents \"" + read_small_file(path, static_cast<std::size_t>(status.st_size)) + "\"";
    }
    return what;
}

using Snapshot = std::map<fs::path, std::string>;

bool is_within(const fs::path& path, const fs::path& folder) {
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)unused;
    return end == folder.end();
}

// Components without empty ones, so that "a/b/" and "a/b" are one path.
fs::path normal(const fs::path& path) {
    fs::path out;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) out /= part;
    }
    return out;
}

// Removes a tree the archive may have left without write permission on its folders.
void remove_tree(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        for (auto it = fs::recursive_directory_iterator(path, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
            }
        }
    }
    fs::remove_all(path, error);
}

// Waits until the file system hands out a change time newer than `newest`, so that a change to anything watched
// shows in its change time even where those times are coarse. `probe` is a path nobody watches.
void wait_past(const timespec& newest, const fs::path& probe) {
    for (;;) {
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct stat status {};
        const bool past = fd >= 0 && ::write(fd, "x", 1) == 1 && ::fstat(fd, &status) == 0 &&
                          newer(status.st_ctim, newest);
        if (fd >= 0) ::close(fd);
        if (past || fd < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::unlink(probe.c_str());
}

timespec newest_change(const std::vector<fs::path>& paths) {
    timespec newest{};
    for (const auto& path : paths) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && newer(status.st_ctim, newest)) newest = status.st_ctim;
    }
    return newest;
}

// The sandbox: made on first use, removed when the program ends (or before it aborts).
class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "unpack-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the sandbox");
        root_ = fs::canonical(pattern);
        fs::path level = root_;
        for (int depth = 0; depth <= kLevels; ++depth) {
            fs::create_directories(level / "outside" / "folder");
            if (!write_secret(level / "outside" / "secret")) fail("cannot fill the sandbox");
            fs::create_symlink("secret", level / "outside" / "link");
            if (depth < kLevels) level /= "level" + std::to_string(kLevels - depth);
        }
        into_ = level / "into";
        fs::create_directory(into_);
        if (::lstat(into_.c_str(), &into_status_) != 0) fail("cannot make the folder to unpack into");
        std::vector<fs::path> everything{root_};
        for (const auto& entry : fs::recursive_directory_iterator(root_)) everything.push_back(entry.path());
        wait_past(newest_change(everything), into_ / ".probe");
        baseline_ = snapshot();
    }
    ~Sandbox() { remove_tree(root_); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] const fs::path& root() const { return root_; }
    [[nodiscard]] const fs::path& into() const { return into_; }
    [[nodiscard]] const Snapshot& baseline() const { return baseline_; }

    // Everything in the sandbox but what is under the folder unpacked into.
    [[nodiscard]] Snapshot snapshot() const {
        Snapshot seen{{root_, describe(root_, Watch::Fully)}};
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->path() == into_) {
                it.disable_recursion_pending();
                continue;
            }
            seen[it->path()] = describe(it->path(), Watch::Fully);
        }
        return seen;
    }

    // The folder unpacked into, emptied and writable again; the same folder throughout.
    void empty_into() const {
        struct stat status {};
        if (::lstat(into_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_ino != into_status_.st_ino ||
            status.st_dev != into_status_.st_dev) {
            fail("the folder unpacked into is no longer the folder made for it");
        }
        ::chmod(into_.c_str(), 0700);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(into_, error)) remove_tree(entry.path());
    }

    [[noreturn]] static void fail(const std::string& what);

private:
    fs::path root_;
    fs::path into_;
    struct stat into_status_ {};
    Snapshot baseline_;
};

// What the current input planted outside the sandbox, removed after it (or before an abort).
std::vector<fs::path>& planted() {
    static std::vector<fs::path> paths;
    return paths;
}

void remove_planted() {
    auto& paths = planted();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) remove_tree(*it);
    paths.clear();
}

Sandbox* active_sandbox = nullptr;

void Sandbox::fail(const std::string& what) {
    std::fprintf(stderr, "unpack_fuzzer: %s\n", what.c_str());
    remove_planted();
    if (active_sandbox) remove_tree(active_sandbox->root_);
    std::abort();
}

Sandbox& sandbox() {
    static Sandbox made;
    active_sandbox = &made;
    return made;
}

struct ReaderFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// Where the names of an archive could lead an unpack that takes them as they are: every entry's name and its
// hard-link target, each with its first component taken off (as names are mapped) and whole, and every symbolic
// link's target, resolved against the folder unpacked into without asking the disk, the archive's own symbolic
// links followed. The answer holds what of it lies beyond the sandbox, with the folders above it up to the root.
std::set<fs::path> named_paths_beyond(std::span<const std::uint8_t> data, const fs::path& into, const fs::path& root) {
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_empty(reader.get());
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) return {};

    std::map<fs::path, fs::path> links;  // where the archive makes a symbolic link -> where it points
    const auto follow = [&](fs::path path) {
        for (int hops = 0; hops < 40; ++hops) {
            fs::path prefix;
            bool moved = false;
            for (auto part = path.begin(); part != path.end() && !moved; ++part) {
                prefix /= *part;
                if (const auto link = links.find(prefix); link != links.end() && link->second != prefix) {
                    fs::path rest;
                    for (auto after = std::next(part); after != path.end(); ++after) rest /= *after;
                    path = normal(link->second / rest);
                    moved = true;
                }
            }
            if (!moved) break;
        }
        return path;
    };
    const auto places = [&](const char* name) {
        std::vector<fs::path> found;
        if (name == nullptr || *name == '\0') return found;
        const fs::path whole(name);
        if (whole.is_absolute()) return std::vector<fs::path>{normal(whole)};
        fs::path rest;
        for (auto part = std::next(whole.begin()); part != whole.end(); ++part) rest /= *part;
        return std::vector<fs::path>{normal(into / rest), normal(into / whole)};
    };

    std::set<fs::path> named;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const auto where = places(archive_entry_pathname(entry));
        for (const auto& path : where) named.insert(follow(path));
        for (const auto& path : places(archive_entry_hardlink(entry))) named.insert(follow(path));
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            if (const char* target = archive_entry_symlink(entry); target && *target) {
                for (const auto& path : where) {
                    const fs::path points = fs::path(target).is_absolute() ? normal(target)
                                                                           : normal(path.parent_path() / target);
                    links[path] = points;
                    named.insert(follow(points));
                }
            }
        }
    }

    std::set<fs::path> beyond;
    for (const auto& path : named) {
        for (fs::path up = path; !is_within(up, root); up = up.parent_path()) {
            if (!beyond.insert(up).second || up == up.root_path() || up.empty()) break;
        }
    }
    return beyond;
}

// The temporary folders where something may be planted for a run.
bool plantable(const fs::path& path, const fs::path& root) {
    return path.has_parent_path() && path.parent_path() != path &&
           (is_within(path, root.parent_path()) || is_within(path, "/tmp"));
}

// Held while paths beyond the sandbox are planted and watched, so that two harnesses never see each other's plants.
class PlantLock {
public:
    explicit PlantLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~PlantLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlantLock(const PlantLock&) = delete;
    PlantLock& operator=(const PlantLock&) = delete;

private:
    int fd_;
};

// Plants what is missing among `paths` in the temporary folders (a folder where another path lies below it, else a
// file), shallowest first, and answers how each is watched.
std::map<fs::path, Watch> plant(const std::set<fs::path>& paths, const fs::path& root) {
    std::map<fs::path, Watch> watched;
    for (const auto& path : paths) {  // a set: a folder comes before what lies in it
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) {
            watched[path] = S_ISDIR(status.st_mode) ? Watch::SharedFolder : Watch::Stat;
            continue;
        }
        watched[path] = Watch::Stat;
        if (errno != ENOENT || !plantable(path, root)) continue;
        const auto below = paths.upper_bound(path);
        const bool folder = below != paths.end() && is_within(*below, path);
        if (folder) {
            if (::mkdir(path.c_str(), 0755) != 0) continue;
        } else {
            if (!write_secret(path)) continue;
        }
        planted().push_back(path);
        watched[path] = Watch::Fully;
    }
    return watched;
}

Snapshot snapshot(const std::map<fs::path, Watch>& watched) {
    Snapshot seen;
    for (const auto& [path, watch] : watched) seen[path] = describe(path, watch);
    return seen;
}

// Every difference between two snapshots, one a line; empty when there is none.
std::string differences(const Snapshot& before, const Snapshot& after, const char* where) {
    std::string found;
    for (const auto& [path, was] : before) {
        const auto now = after.find(path);
        const std::string is = now == after.end() ? "missing" : now->second;
        if (is != was) found += std::string(where) + " changed: " + path.string() + ": " + was + " -> " + is + "\n";
    }
    for (const auto& [path, is] : after) {
        if (!before.contains(path)) found += std::string(where) + " gained " + path.string() + ": " + is + "\n";
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Sandbox& box = sandbox();
    box.empty_into();
    const auto input = std::span(data, size);

    const auto beyond = named_paths_beyond(input, box.into(), box.root());
    std::optional<PlantLock> lock;
    if (!beyond.empty()) lock.emplace(fs::exists("/tmp") ? fs::path("/tmp") : box.root().parent_path());
    const auto watched = plant(beyond, box.root());
    if (!planted().empty()) wait_past(newest_change(planted()), box.into() / ".probe");
    const Snapshot outside_before = snapshot(watched);
    const fs::path working = fs::current_path();

    const auto unpacked = harlume::updates::engine::unpack_update_archive(input, box.into());
    if (!unpacked && unpacked.error().to_string().empty()) Sandbox::fail("an error without a text");

    if (fs::current_path() != working) Sandbox::fail("the working directory changed");
    const std::string changed = differences(box.baseline(), box.snapshot(), "the sandbox") +
                                differences(outside_before, snapshot(watched), "a path beyond the sandbox");
    if (!changed.empty()) Sandbox::fail("something outside the folder unpacked into changed\n" + changed);
    box.empty_into();
    remove_planted();
    return 0;
}
