#include "updates/engine/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn/scripting.h"
#include "updates/engine/elf_file.h"
#include "updates/engine/module/module.h"
#include "updates/engine/swap.h"
#include "updates/engine/unpack.h"

extern char** environ;

namespace harlume::updates::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurrentPrefix = "quarn_current_app";
constexpr std::string_view kUpdatedPrefix = "quarn_updated_app";
constexpr std::string_view kBackupName = "current_app";
constexpr std::string_view kNotPlaced = "Failed to move the new app into place";
constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 1 << 16;

// Gives the owner full rights on every folder under `path` (symbolic links are not followed), so that their
// contents can be removed: an application bundle may hold read-only folders, which an ordinary user could not
// empty otherwise. Failures are left to the removal that follows.
void make_folders_writable(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
    if ((status.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), (status.st_mode & 07777) | S_IRWXU);
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        make_folders_writable(it->path());
    }
}

// Removes `path` with everything in it; failures are ignored.
void remove_tree(const fs::path& path) {
    std::error_code error;
    if (fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) && !error) return;
    make_folders_writable(path);
    fs::remove_all(path, error);
}

// A temporary directory of one install: removed with everything in it when the install returns, unless kept.
class TempDirectory {
public:
    static std::expected<TempDirectory, IoError> create(const fs::path& base, std::string_view prefix);

    TempDirectory(TempDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDirectory& operator=(TempDirectory&&) = delete;
    ~TempDirectory() {
        if (!path_.empty()) remove_tree(path_);
    }

    [[nodiscard]] const fs::path& path() const { return path_; }
    void remove_now() { remove_tree(std::exchange(path_, {})); }
    void keep() { path_.clear(); }

private:
    explicit TempDirectory(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

std::expected<std::string, IoError> random_suffix() {
    std::string suffix;
    while (suffix.size() < 6) {
        unsigned char bytes[16];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        for (ssize_t i = 0; i < got && suffix.size() < 6; ++i) {
            // 248 = 4 * 62: larger bytes are dropped so that every character is equally likely.
            if (bytes[i] < 248) suffix.push_back(kNameCharacters[bytes[i] % kNameCharacters.size()]);
        }
    }
    return suffix;
}

std::expected<TempDirectory, IoError> TempDirectory::create(const fs::path& base, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) return std::unexpected(suffix.error());
        fs::path path = base / (std::string(prefix) + *suffix);
        if (::mkdir(path.c_str(), 0777) == 0) return TempDirectory(std::move(path));
        if (errno != EEXIST || attempt + 1 == kNameAttempts) return std::unexpected(IoError::last_os_error());
    }
}

// The bundle's path without trailing slashes or "." components, so that its last component is its name.
fs::path without_trailing_dots(fs::path path) {
    while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) {
        path = path.parent_path();
    }
    return path;
}

std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

// The mount a path lies on (following symbolic links), when the system can tell.
std::optional<std::uint64_t> mount_id(const fs::path& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &status) != 0 || !(status.stx_mask & STATX_MNT_ID)) {
        return std::nullopt;
    }
    return status.stx_mnt_id;
}

// The first candidate on the bundle's device: the temporary directory, else the bundle's parent. The same device is
// not enough: a bind mount or a private /tmp shows the device of the file system underneath, yet a rename from it
// into the bundle's folder fails ("Invalid cross-device link"). So a candidate must also lie on the mount of the
// folder that holds the bundle, where the renames happen, when the system tells mounts apart.
std::optional<fs::path> choose_base(const fs::path& bundle, dev_t device) {
    std::vector<fs::path> candidates{system_temp_dir()};
    if (bundle.has_parent_path()) candidates.push_back(bundle.parent_path());
    const auto bundle_mount = mount_id(bundle.has_parent_path() ? bundle.parent_path() : fs::path("."));
    for (const auto& candidate : candidates) {
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0 || status.st_dev != device) continue;
        if (bundle_mount) {
            if (const auto mount = mount_id(candidate); mount && *mount != *bundle_mount) continue;
        }
        return candidate;
    }
    return std::nullopt;
}

IoError cannot_start(const fs::path& program, std::errc kind, std::string_view why) {
    return IoError(std::make_error_code(kind),
                   "the update cannot start: its main program " + display_path(program) + " " + std::string(why));
}

// The module's place in a bundle.
fs::path module_file() { return fs::path("Contents") / module::FOLDER / module::FILE_NAME; }

IoError cannot_update(std::errc kind, std::string_view why) {
    return IoError(std::make_error_code(kind), "the update cannot update itself: its update module " +
                                                   display_path(module_file()) + " " + std::string(why));
}

// A file of the new bundle, opened when it is a regular file (never through a symbolic link).
enum class Found { Missing, NotRegular, Open };
struct OpenedFile {
    Found found = Found::Missing;
    int descriptor = -1;
    ~OpenedFile() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

std::expected<void, IoError> open_regular(const fs::path& path, OpenedFile& file) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(IoError::last_os_error());
        file.found = Found::Missing;
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        file.found = Found::NotRegular;
        return {};
    }
    file.descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.descriptor < 0) return std::unexpected(IoError::last_os_error());
    file.found = Found::Open;
    return {};
}

// The unpacked bundle must be able to start once it is in place: it holds the running program's name under
// Contents/MacOS as a regular, executable, whole ELF program built for this machine (the running program's class,
// byte order and processor). An empty archive, one packed a level too deep, a bundle for another system or a
// damaged program would otherwise replace a working application with one that cannot start. Answers the build the
// program belongs to, when it carries one.
std::expected<std::optional<std::string>, IoError> check_main_program(const fs::path& updated) {
    const auto& running = quarn::current_executable_path();
    if (!running) return std::unexpected(io_error_of(running.error()));
    const fs::path program = fs::path("Contents") / "MacOS" / running->filename();
    OpenedFile file;
    if (auto opened = open_regular(updated / program, file); !opened) return std::unexpected(opened.error());
    if (file.found == Found::Missing) {
        return std::unexpected(cannot_start(program, std::errc::no_such_file_or_directory, "is missing"));
    }
    if (file.found == Found::NotRegular) {
        return std::unexpected(cannot_start(program, std::errc::executable_format_error, "is not a regular file"));
    }
    struct stat status {};
    if (::fstat(file.descriptor, &status) != 0) return std::unexpected(IoError::last_os_error());
    if ((status.st_mode & S_IXUSR) == 0) {
        return std::unexpected(cannot_start(program, std::errc::executable_format_error, "is not executable"));
    }
    const auto elf = inspect_elf_file(file.descriptor, ElfKind::Program);
    if (elf) return elf->build;
    switch (elf.error().kind) {
        case ElfProblem::Kind::Unreadable: return std::unexpected(IoError(elf.error().error));
        case ElfProblem::Kind::NotElf:
        case ElfProblem::Kind::OtherMachine:
            return std::unexpected(
                cannot_start(program, std::errc::executable_format_error, "is not a program for this machine"));
        case ElfProblem::Kind::Damaged: break;
    }
    return std::unexpected(cannot_start(program, std::errc::executable_format_error, "is damaged"));
}

// The new bundle must be able to update itself in turn: where the installed bundle carries the update engine's
// module, the new one must hold one that its own program will load: a whole shared object for this machine, of the
// same build as the new main program (`program_build`). A version without it would start and never find another
// update; one with a damaged module would load it and crash.
std::expected<void, IoError> check_updater_module(const fs::path& installed, const fs::path& updated,
                                                  const std::optional<std::string>& program_build) {
    struct stat status {};
    if (::lstat((installed / module_file()).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    OpenedFile file;
    if (auto opened = open_regular(updated / module_file(), file); !opened) return std::unexpected(opened.error());
    if (file.found == Found::Missing) {
        return std::unexpected(cannot_update(std::errc::no_such_file_or_directory, "is missing"));
    }
    if (file.found == Found::NotRegular) {
        return std::unexpected(cannot_update(std::errc::executable_format_error, "is not a regular file"));
    }
    const auto elf = inspect_elf_file(file.descriptor, ElfKind::SharedObject);
    if (!elf) {
        switch (elf.error().kind) {
            case ElfProblem::Kind::Unreadable: return std::unexpected(IoError(elf.error().error));
            case ElfProblem::Kind::OtherMachine:
                return std::unexpected(
                    cannot_update(std::errc::executable_format_error, "is not a module for this machine"));
            case ElfProblem::Kind::NotElf:
            case ElfProblem::Kind::Damaged: break;
        }
        return std::unexpected(cannot_update(std::errc::executable_format_error, "is damaged"));
    }
    if (!elf->build || elf->build != program_build) {
        return std::unexpected(cannot_update(std::errc::executable_format_error, "belongs to another build"));
    }
    return {};
}

// Runs the privileged exchange's AppleScript on the main thread and waits for its outcome.
quarn::Result<> run_privileged(const MainThreadDispatch& run_on_main_thread, std::string script) {
    if (!run_on_main_thread) return quarn::fail("no main thread to run on");
    auto sender = std::make_shared<std::promise<quarn::Result<>>>();
    auto receiver = sender->get_future();
    auto accepted = run_on_main_thread([sender = std::move(sender), script = std::move(script)] {
        try {
            sender->set_value(quarn::run_applescript(script));
        } catch (const std::future_error&) {
            // A task run a second time has nobody left to tell.
        }
    });
    if (!accepted) return accepted;
    try {
        return receiver.get();
    } catch (const std::future_error&) {
        return quarn::fail("receiving on a closed channel");
    }
}

// Marks the new bundle as changed, so that the system notices its new contents; the outcome does not matter.
void touch(const fs::path& bundle) {
    std::string program = "touch";
    std::string argument = bundle.native();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, "touch", nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

fs::path system_temp_dir() {
    if (const char* tmpdir = std::getenv("TMPDIR")) return fs::path(tmpdir);
    return fs::path("/tmp");
}

namespace {

// Held for the whole of one install: two installs in one process never work on the bundle at the same time.
std::mutex install_running;

std::expected<void, UpdateError> install_alone(const fs::path& extract_path,
                                               const MainThreadDispatch& run_on_main_thread,
                                               std::span<const std::uint8_t> archive) {
    const fs::path bundle = without_trailing_dots(extract_path);
    // Only an application bundle is replaced: the exchange swaps the whole folder away and deletes it afterwards,
    // so installing over a plain folder (an executable outside a bundle, say in /usr/local/bin) would delete every
    // other file in it.
    if (!bundle.filename().native().ends_with(".app")) {
        return std::unexpected(IoError(std::make_error_code(std::errc::invalid_argument),
                                       "cannot install the update over " + display_path(bundle) +
                                           ": it is not an application bundle (a folder whose name ends in .app)"));
    }

    // 1. The bundle's status, without following a symbolic link.
    struct stat bundle_status {};
    if (::lstat(bundle.c_str(), &bundle_status) != 0) return std::unexpected(IoError::last_os_error());

    // 2. A base on the bundle's volume, so that every move below is a rename.
    const auto base = choose_base(bundle, bundle_status.st_dev);
    if (!base) return std::unexpected(UpdateError::temp_dir_other_volume());

    // 3. The two temporary directories.
    auto current = TempDirectory::create(*base, kCurrentPrefix);
    if (!current) return std::unexpected(current.error());
    auto updated = TempDirectory::create(*base, kUpdatedPrefix);
    if (!updated) return std::unexpected(updated.error());

    // 4. Unpack; 5. the new bundle's folder gets the usual permissions.
    if (auto unpacked = unpack_update_archive(archive, updated->path()); !unpacked) {
        updated->remove_now();
        return std::unexpected(unpacked.error());
    }
    if (::chmod(updated->path().c_str(), 0755) != 0) return std::unexpected(IoError::last_os_error());
    const auto startable = check_main_program(updated->path());
    if (!startable) return std::unexpected(startable.error());
    if (auto updatable = check_updater_module(bundle, updated->path(), *startable); !updatable) {
        return std::unexpected(updatable.error());
    }

    // 6. Where the rename chain and the privileged exchange park the previous bundle.
    const fs::path backup = current->path() / kBackupName;

    // 7. The exchange; 8. the rename chain; 9. the privileged exchange.
    std::expected<void, IoError> moved = swap_paths(updated->path(), bundle);
    if (!moved && !moved.error().is_permission_denied()) moved = move_with_restore(bundle, updated->path(), backup);
    if (!moved && moved.error().is_permission_denied()) {
        const std::string script =
            privileged_applescript(build_privileged_swap_command(bundle, updated->path(), backup));
        if (run_privileged(run_on_main_thread, script)) {
            moved = {};
        } else {
            moved = std::unexpected(
                IoError(std::make_error_code(std::errc::permission_denied), std::string(kNotPlaced)));
        }
    }

    // 10. Success.
    if (moved) {
        touch(bundle);
        return {};
    }

    // 11. Recovery of a previous bundle that no longer is at the bundle's path.
    const auto left_at = previous_version_name(bundle, backup, home_directory());
    if (!left_at) {
        updated->remove_now();
        return std::unexpected(moved.error());
    }
    if (*left_at == backup) current->keep();
    return std::unexpected(UpdateError::install_and_restore_failed(*left_at));
}

}  // namespace

std::expected<void, UpdateError> install_macos_bundle(const fs::path& extract_path,
                                                      const MainThreadDispatch& run_on_main_thread,
                                                      std::span<const std::uint8_t> archive) {
    // An install that finds another one running fails instead of waiting: the running one may be waiting for the
    // main thread (the privileged exchange), which may be the thread asking here.
    const std::unique_lock lock(install_running, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::unexpected(IoError(std::make_error_code(std::errc::device_or_resource_busy),
                                       "another update is being installed"));
    }
    return install_alone(extract_path, run_on_main_thread, archive);
}

std::expected<void, UpdateError> install_macos_bundle(const Update& update, std::span<const std::uint8_t> archive) {
    const MainThreadDispatch dispatch = [hook = update.run_on_main_thread](std::function<void()> task) {
        return hook ? (*hook)(std::move(task)) : quarn::fail("no main thread to run on");
    };
    return install_macos_bundle(update.extract_path, dispatch, archive);
}

}  // namespace harlume::updates::engine
