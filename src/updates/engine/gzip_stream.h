// Inflating gzip data from memory on a thread of its own, a few buffers ahead of its reader, so that inflating and
// what the reader does with the data (writing it to disk) run side by side.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "updates/engine/error.h"

namespace harlume::updates::engine {

// True when `bytes` start as gzip data does (RFC 1952: the magic bytes and the deflate method).
[[nodiscard]] bool looks_gzip_compressed(std::span<const std::uint8_t> bytes);

class GzipStream {
public:
    // Starts inflating `compressed`, which must outlive the stream. Members that follow one another are one stream;
    // bytes after the last member that do not start another are ignored.
    [[nodiscard]] static std::expected<std::unique_ptr<GzipStream>, IoError> start(
        std::span<const std::uint8_t> compressed);
    ~GzipStream();  // stops the inflating and waits for its thread
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // The next piece of the inflated data, valid until the next call; empty at the end. Damaged or cut-short data
    // fails (with "reading the update archive: " and what is wrong).
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, IoError> next();

    // Reads what is left to its end: whatever the reader needed, the rest must be whole too.
    [[nodiscard]] std::expected<void, IoError> drain();

private:
    static constexpr std::size_t kBuffers = 4;
    static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

    explicit GzipStream(std::span<const std::uint8_t> compressed);
    void inflate_all();
    // Waits for a free buffer; nullopt once the reader has gone.
    [[nodiscard]] std::optional<std::size_t> wait_for_free_buffer();
    void publish(std::size_t filled);
    void end(std::optional<IoError> failure);

    std::span<const std::uint8_t> compressed_;
    std::array<std::vector<std::uint8_t>, kBuffers> buffers_;
    std::array<std::size_t, kBuffers> filled_{};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t produced_ = 0;  // buffers filled, ever
    std::size_t consumed_ = 0;  // buffers handed to the reader, ever
    bool holding_ = false;      // the reader still reads the last buffer handed to it
    bool ended_ = false;        // the inflating is over: every buffer it filled is counted in produced_
    bool stopping_ = false;     // the reader has gone
    std::optional<IoError> failure_;

    std::thread thread_;
};

}  // namespace harlume::updates::engine
