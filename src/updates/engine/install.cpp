#include "updates/engine/install.h"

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

// A temporary directory of one install: removed with everything in it when the install returns, unless kept.
class TempDirectory {
public:
    static std::expected<TempDirectory, IoError> create(const fs::path& base, std::string_view prefix);

    TempDirectory(TempDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDirectory& operator=(TempDirectory&&) = delete;
    ~TempDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

    [[nodiscard]] const fs::path& path() const { return path_; }
    void remove_now() {
        std::error_code ignored;
        fs::remove_all(std::exchange(path_, {}), ignored);
    }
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

// The first candidate on the bundle's device: the temporary directory, else the bundle's parent.
std::optional<fs::path> choose_base(const fs::path& bundle, dev_t device) {
    std::vector<fs::path> candidates{system_temp_dir()};
    if (bundle.has_parent_path()) candidates.push_back(bundle.parent_path());
    for (const auto& candidate : candidates) {
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && status.st_dev == device) return candidate;
    }
    return std::nullopt;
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
