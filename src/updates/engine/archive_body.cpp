#include "updates/engine/archive_body.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace harlume::updates::engine {
namespace fs = std::filesystem;
namespace {

// The largest piece read back and hashed at once (so that an abandoned download's helper stops soon).
constexpr std::size_t kHashStep = std::size_t{1} << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

// File systems whose files live in memory only: the kernel can take such pages back only into swap.
bool kept_in_memory(int descriptor) {
    struct statfs about {};
    if (::fstatfs(descriptor, &about) != 0) return true;
    return about.f_type == TMPFS_MAGIC || about.f_type == RAMFS_MAGIC;
}

struct File {
    int descriptor = -1;
    fs::path folder;
};

// An unlinked file in the first folder on a disk, else in the first folder that takes one, else in memory.
std::expected<File, UpdateError> open_file(const std::vector<fs::path>& folders) {
    File fallback;
    for (const auto& folder : folders) {
        const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (descriptor < 0) continue;
        if (!kept_in_memory(descriptor)) {
            if (fallback.descriptor >= 0) ::close(fallback.descriptor);
            return File{descriptor, folder};
        }
        if (fallback.descriptor < 0) {
            fallback = File{descriptor, folder};
        } else {
            ::close(descriptor);
        }
    }
    if (fallback.descriptor >= 0) return fallback;
    const int descriptor = ::memfd_create("harlume-update-archive", MFD_CLOEXEC);
    if (descriptor < 0) {
        const auto error = last_error();
        return std::unexpected(IoError(error, "no place to keep the update archive: " + error.message()));
    }
    return File{descriptor, {}};
}

}  // namespace

// The helper thread: it reads back the bytes the writer has written (they are in the page cache) and digests them.
// The writer publishes how far the file holds final bytes; the thread reads only before that end.
class Hashing {
public:
    Hashing(int descriptor, std::unique_ptr<minisign::Hasher> hasher)
        : descriptor_(descriptor), hasher_(std::move(hasher)), thread_([this] { run(); }) {}
    ~Hashing() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    Hashing(const Hashing&) = delete;
    Hashing& operator=(const Hashing&) = delete;

    void publish(std::uint64_t end) {
        {
            std::lock_guard lock(mutex_);
            published_ = end;
        }
        work_.notify_one();
    }

    // Once everything has been published: the digest of it all, or nothing when the file could not be read back.
    std::optional<minisign::DataDigest> digest() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return failed_ || hashed_ == published_; });
        if (failed_) return std::nullopt;
        return hasher_->finish();
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(kHashStep);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || (!failed_ && hashed_ < published_); });
            if (stop_) return;
            const std::uint64_t from = hashed_;
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(published_ - from, kHashStep));
            lock.unlock();
            const ssize_t read = ::pread(descriptor_, buffer.data(), length, static_cast<off_t>(from));
            if (read > 0) hasher_->update(std::span(buffer.data(), static_cast<std::size_t>(read)));
            lock.lock();
            if (read > 0) {
                hashed_ += static_cast<std::uint64_t>(read);
            } else if (read == 0 || errno != EINTR) {
                failed_ = true;  // the check at the end then reads the whole archive itself
            }
            idle_.notify_all();
        }
    }

    const int descriptor_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::uint64_t published_ = 0;
    std::uint64_t hashed_ = 0;
    bool failed_ = false;
    bool stop_ = false;
    std::unique_ptr<minisign::Hasher> hasher_;  // used by the thread only, until digest()
    std::thread thread_;       // last: it starts once everything above is ready
};

class ArchiveBody::State {
public:
    State(File file, std::unique_ptr<minisign::Hasher> hasher) : file_(std::move(file)) {
        if (!hasher) return;
        try {
            hashing_ = std::make_unique<Hashing>(file_.descriptor, std::move(hasher));
        } catch (const std::system_error&) {
            // No thread: the verification hashes the whole body at the end.
        }
    }
    ~State() {
        hashing_.reset();
        if (file_.descriptor >= 0) ::close(file_.descriptor);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::expected<void, UpdateError> append(std::span<const std::uint8_t> piece) {
        while (!piece.empty()) {
            const ssize_t written = ::write(file_.descriptor, piece.data(), piece.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return std::unexpected(write_failure(written < 0 ? last_error()
                                                                               : std::make_error_code(std::errc::no_space_on_device)));
            piece = piece.subspan(static_cast<std::size_t>(written));
            written_ += static_cast<std::uint64_t>(written);
        }
        if (hashing_) hashing_->publish(written_);
        return {};
    }

    std::expected<Finished, UpdateError> finish() {
        Finished finished;
        if (hashing_) {
            finished.digest = hashing_->digest();
            hashing_.reset();
        }
        if (written_ > 0) {
            const auto size = static_cast<std::size_t>(written_);
            void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file_.descriptor, 0);
            if (mapping == MAP_FAILED) {
                const auto error = last_error();
                return std::unexpected(IoError(error, "the update archive could not be mapped: " + error.message()));
            }
            finished.bytes = ArchiveBytes::adopt_mapping(mapping, size);
        }
        // The mapping keeps the file; the descriptor is not needed any more.
        ::close(std::exchange(file_.descriptor, -1));
        return finished;
    }

    [[nodiscard]] const fs::path& folder() const { return file_.folder; }

private:
    [[nodiscard]] UpdateError write_failure(std::error_code error) const {
        const std::string place = file_.folder.empty() ? "memory" : file_.folder.string();
        return IoError(error, "the update archive could not be written to " + place + ": " + error.message());
    }

    File file_;
    std::uint64_t written_ = 0;
    std::unique_ptr<Hashing> hashing_;
};

std::expected<ArchiveBody, UpdateError> ArchiveBody::create(const std::vector<fs::path>& folders,
                                                            std::unique_ptr<minisign::Hasher> hasher) {
    auto file = open_file(folders);
    if (!file) return std::unexpected(std::move(file.error()));
    return ArchiveBody(std::make_unique<State>(std::move(*file), std::move(hasher)));
}

ArchiveBody::ArchiveBody(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveBody::~ArchiveBody() = default;
ArchiveBody::ArchiveBody(ArchiveBody&&) noexcept = default;
ArchiveBody& ArchiveBody::operator=(ArchiveBody&&) noexcept = default;

std::expected<void, UpdateError> ArchiveBody::append(std::span<const std::uint8_t> piece) {
    return state_->append(piece);
}

std::expected<ArchiveBody::Finished, UpdateError> ArchiveBody::finish() { return state_->finish(); }

const fs::path& ArchiveBody::folder() const { return state_->folder(); }

}  // namespace harlume::updates::engine
