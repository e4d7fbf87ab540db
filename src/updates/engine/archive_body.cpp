#include "updates/engine/archive_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace harlume::updates::engine {
namespace {

// How far ahead of the writer the pages are backed, in steps of kBackStep; the largest piece hashed at once (so
// that an abandoned download's helper stops soon).
constexpr std::size_t kBackedAhead = std::size_t{8} << 20;
constexpr std::size_t kBackStep = std::size_t{2} << 20;
constexpr std::size_t kHashStep = std::size_t{1} << 20;
constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;

// Asks the kernel to back the pages of [from, to) now, in one call, instead of taking a page fault at the first
// touch of each (costly in virtual machines). The range lies in one allocation, so every page it touches is mapped;
// the request changes no byte. An old kernel that does not know it leaves the faults, as before.
void back_pages(const std::uint8_t* from, const std::uint8_t* to) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
    if (begin < end) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
}

}  // namespace

// The helper thread: it backs the pages just ahead of the writer and, when asked, digests the bytes behind it.
// The writer publishes where the storage is and how far it holds final bytes. The thread reads only bytes before
// that end while the writer writes only after it, and the storage moves only once the thread is idle (drain).
class ArchiveBody::Helper {
public:
    explicit Helper(bool hash) : hash_(hash), thread_([this] { run(); }) {}
    ~Helper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The storage, its capacity, the end of the final bytes, and how far its pages are backed already.
    void publish(const std::uint8_t* base, std::size_t capacity, std::size_t end, std::size_t backed) {
        {
            std::lock_guard lock(mutex_);
            base_ = base;
            capacity_ = capacity;
            published_ = end;
            backed_ = std::max(backed_, backed);
        }
        work_.notify_one();
    }

    // Before the storage moves or the body ends: no more page requests for it, and a wait until the thread has
    // nothing of it in hand (everything published hashed, no page request under way).
    void release_storage() {
        std::unique_lock lock(mutex_);
        capacity_ = 0;
        backed_ = 0;
        idle_.wait(lock, [&] { return !busy_ && (!hash_ || hashed_ == published_); });
    }

    // Once the storage is released.
    minisign::Digest digest() { return hasher_.finish(); }

private:
    [[nodiscard]] std::size_t backing_target() const { return std::min(capacity_, published_ + kBackedAhead); }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || backed_ < backing_target() || (hash_ && hashed_ < published_); });
            if (stop_) {
                return;
            }
            busy_ = true;
            if (backed_ < backing_target()) {
                // Ahead of the writer first: a page it reaches unbacked costs it a fault.
                const std::size_t from = backed_;
                const std::size_t to = std::min(backing_target(), from + kBackStep);
                const std::uint8_t* base = base_;
                lock.unlock();
                back_pages(base + from, base + to);
                lock.lock();
                backed_ = std::max(backed_, to);
            } else {
                const std::span piece(base_ + hashed_, std::min(published_ - hashed_, kHashStep));
                lock.unlock();
                hasher_.update(piece);
                lock.lock();
                hashed_ += piece.size();
            }
            busy_ = false;
            idle_.notify_all();
        }
    }

    const bool hash_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    const std::uint8_t* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t published_ = 0;
    std::size_t backed_ = 0;
    std::size_t hashed_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    minisign::Hasher hasher_;  // used by the thread only, until digest()
    std::thread thread_;       // last: it starts once everything above is ready
};

ArchiveBody::ArchiveBody(std::optional<std::uint64_t> announced_length, std::size_t reserve_limit, bool hash) {
    if (announced_length) {
        try {
            bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced_length, reserve_limit)));
        } catch (const std::bad_alloc&) {
            // Growth covers it.
        }
    }
    try {
        helper_ = std::make_unique<Helper>(hash);
        helper_->publish(bytes_.data(), bytes_.capacity(), 0, 0);
        hash_ = hash;
    } catch (const std::system_error&) {
        // No thread: the pages are backed by the writer, and the verification hashes the whole body at the end.
    }
}

ArchiveBody::~ArchiveBody() = default;

void ArchiveBody::append(std::span<const std::uint8_t> piece) {
    if (piece.empty()) {
        return;
    }
    const std::size_t end = bytes_.size() + piece.size();
    if (end > bytes_.capacity()) {
        grow(end);
    }
    if (!helper_) {
        back_ahead(end);
    }
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    if (helper_) {
        helper_->publish(bytes_.data(), bytes_.capacity(), bytes_.size(), 0);
    }
}

void ArchiveBody::grow(std::size_t needed) {
    std::vector<std::uint8_t> larger;
    larger.reserve(std::max({needed, bytes_.capacity() * 2, kFirstCapacity}));
    // The old storage goes away below: the helper must be done with it first.
    if (helper_) {
        helper_->release_storage();
    }
    back_pages(larger.data(), larger.data() + bytes_.size());
    larger.insert(larger.end(), bytes_.begin(), bytes_.end());
    bytes_.swap(larger);
    backed_ = bytes_.size();
    if (helper_) {
        helper_->publish(bytes_.data(), bytes_.capacity(), bytes_.size(), backed_);
    }
}

void ArchiveBody::back_ahead(std::size_t end) {
    if (end <= backed_) {
        return;
    }
    const std::size_t from = std::max(backed_, bytes_.size());
    backed_ = std::min(bytes_.capacity(), end + kBackedAhead);
    back_pages(bytes_.data() + from, bytes_.data() + backed_);
}

ArchiveBody::Finished ArchiveBody::finish() {
    Finished finished;
    if (helper_) {
        helper_->release_storage();
        if (hash_) {
            finished.digest = helper_->digest();
        }
        helper_.reset();
    }
    finished.bytes = std::move(bytes_);
    return finished;
}

}  // namespace harlume::updates::engine
