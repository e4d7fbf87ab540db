/*
 * Inflates a span of gzip bytes on a worker thread into a ring of kBuffers fixed buffers, which
 * the reader takes one at a time through next(). produced_ and consumed_ count buffers ever filled
 * and ever handed out, and each count modulo kBuffers picks a ring slot. All shared state is
 * guarded by mutex_, and every change is signalled on changed_. The worker finishes through end(),
 * which records any failure and sets ended_; the destructor sets stopping_ so a waiting worker
 * gives up, then joins it.
 */
#include "updates/engine/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <system_error>

namespace harlume::updates::engine {

namespace {

// zlib counts input in unsigned int: larger data is handed over in parts.
constexpr std::size_t kLargestInput = std::size_t{1} << 30;
// zlib's window bits for gzip data with its header and trailer (the CRC-32 and length are checked).
constexpr int kGzipWindowBits = 15 + 16;

IoError damaged(std::string what) {
    return IoError(std::make_error_code(std::errc::io_error), "reading the update archive: " + std::move(what));
}

}  // namespace

bool looks_gzip_compressed(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == 8;
}

GzipStream::GzipStream(std::span<const std::uint8_t> compressed) : compressed_(compressed) {
    for (auto& buffer : buffers_) buffer.resize(kBufferSize);
}

std::expected<std::unique_ptr<GzipStream>, IoError> GzipStream::start(std::span<const std::uint8_t> compressed) {
    // Plain new is used because the constructor is private, so make_unique cannot reach it.
    std::unique_ptr<GzipStream> stream(new GzipStream(compressed));
    try {
        // The thread keeps a raw pointer: the heap object never moves, and the destructor joins
        // the thread before the object is freed.
        stream->thread_ = std::thread([raw = stream.get()] { raw->inflate_all(); });
    } catch (const std::system_error& error) {
        return std::unexpected(IoError(error.code()));
    }
    return stream;
}

GzipStream::~GzipStream() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::size_t> GzipStream::wait_for_free_buffer() {
    std::unique_lock lock(mutex_);
    // The buffer the reader still holds counts as taken. With 4 buffers, produced_ 5, consumed_ 2
    // and holding_ set, 3 + 1 = 4 is not below 4, so the worker waits.
    changed_.wait(lock, [&] { return stopping_ || produced_ - consumed_ + (holding_ ? 1 : 0) < kBuffers; });
    if (stopping_) return std::nullopt;
    return produced_ % kBuffers;
}

void GzipStream::publish(std::size_t filled) {
    {
        const std::lock_guard lock(mutex_);
        filled_[produced_ % kBuffers] = filled;
        ++produced_;
    }
    changed_.notify_all();
}

void GzipStream::end(std::optional<IoError> failure) {
    {
        const std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        ended_ = true;
    }
    changed_.notify_all();
}

void GzipStream::inflate_all() {
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) {
        end(IoError(std::make_error_code(std::errc::not_enough_memory)));
        return;
    }
    std::size_t given = 0;  // bytes of compressed_ handed to zlib so far
    const auto refill = [&] {
        const std::size_t part = std::min(compressed_.size() - given, kLargestInput);
        stream.next_in = const_cast<Bytef*>(compressed_.data() + given);
        stream.avail_in = static_cast<uInt>(part);
        given += part;
    };
    std::optional<IoError> failure;
    bool done = false;
    while (!done && !failure) {
        const auto index = wait_for_free_buffer();
        if (!index) break;
        auto& buffer = buffers_[*index];
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        while (stream.avail_out > 0) {
            if (stream.avail_in == 0 && given < compressed_.size()) refill();
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (result == Z_OK) continue;
            if (result == Z_STREAM_END) {
                // Another member may follow; anything else after the last member is not part of the data.
                const std::size_t unread = compressed_.size() - given + stream.avail_in;
                // The unread bytes are those never given plus those given but not yet consumed.
                // When they start another member, the stream is reset and keeps filling the same
                // buffer.
                if (looks_gzip_compressed(compressed_.last(unread)) && inflateReset(&stream) == Z_OK) continue;
                done = true;
            } else if (result == Z_BUF_ERROR && stream.avail_in == 0 && given == compressed_.size()) {
                failure = damaged("the gzip data is cut short");
            } else if (result == Z_MEM_ERROR) {
                failure = IoError(std::make_error_code(std::errc::not_enough_memory));
            } else {
                failure = damaged(std::string("damaged gzip data: ") + (stream.msg ? stream.msg : "unknown error"));
            }
            break;
        }
        // A part-filled buffer is still handed over, but an empty one is not, so an empty span
        // from next() only ever means the end.
        if (const std::size_t filled = buffer.size() - stream.avail_out; filled > 0) publish(filled);
    }
    inflateEnd(&stream);
    end(std::move(failure));
}

std::expected<std::span<const std::uint8_t>, IoError> GzipStream::next() {
    std::unique_lock lock(mutex_);
    // Calling next() again releases the previously returned span, which wakes a worker waiting for
    // that buffer.
    if (holding_) {
        holding_ = false;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return produced_ > consumed_ || ended_; });
    // Buffers that are already filled are delivered before any recorded failure or the end is
    // reported.
    if (produced_ > consumed_) {
        const std::size_t index = consumed_++ % kBuffers;
        holding_ = true;
        return std::span<const std::uint8_t>(buffers_[index].data(), filled_[index]);
    }
    if (failure_) return std::unexpected(*failure_);
    return std::span<const std::uint8_t>();
}

std::expected<void, IoError> GzipStream::drain() {
    for (;;) {
        const auto piece = next();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) return {};
    }
}

}  // namespace harlume::updates::engine
