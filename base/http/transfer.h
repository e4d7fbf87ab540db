// One GET exchange on its own libcurl multi handle, driven by the executor of the task that started it.
//
// Every libcurl call and the exchange's state stay on one strand, but for the queue of body chunks, which the reading
// task may also empty directly (under a mutex) while the transfer is ahead of it. The awaiting side asks for the
// response head and then for body chunks; answers are posted to the asker's executor, never run inline, so a libcurl
// callback never re-enters the awaiting coroutine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>

#include "base/http/http.h"

namespace http::detail {

struct Settings {
    enum class Proxy { Environment, None, Fixed };

    std::optional<std::string> user_agent;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t stall_bytes = 1024;
    std::chrono::seconds stall_window{120};
    Proxy proxy_mode = Proxy::Environment;
    std::string proxy;
    std::function<void(CURL*)> hook;
    std::optional<std::filesystem::path> ca_file;
};

// Body bytes taken from libcurl but not yet asked for; above this the transfer pauses until the reader catches up.
inline constexpr std::size_t kMaxQueuedBodyBytes = 1024 * 1024;
// The size up to which pieces waiting for the reader are joined into one chunk.
inline constexpr std::size_t kChunkBytes = 64 * 1024;
// Recycled chunks kept for reuse: as many as the queue can hold, and one more.
inline constexpr std::size_t kMaxSpareChunks = kMaxQueuedBodyBytes / kChunkBytes + 1;
// All response header lines of one exchange (redirects and interim responses included).
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
inline constexpr long kMaxRedirects = 10;
// The stall window is counted in this many slices: a byte is counted for at most one slice longer than the window,
// and the check runs once a slice.
inline constexpr int kStallSlices = 16;

struct Head {
    std::uint16_t status = 0;
    HeaderMap headers;
};

using HeadResult = std::expected<Head, Error>;
using ChunkResult = std::expected<std::optional<Bytes>, Error>;

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // Prepares the exchange and starts it on a strand of `executor`.
    static std::expected<std::shared_ptr<Transfer>, Error> start(const asio::any_io_executor& executor,
                                                                 const Settings& settings, const url::Url& address,
                                                                 const HeaderMap& headers);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Completes with the final response's status and headers. Cancelling it ends the exchange.
    template <typename Token>
    auto async_head(Token&& token) {
        return initiate<HeadResult>(std::forward<Token>(token), &Transfer::take_head);
    }
    // Completes with the next body chunk, nullopt at the end, or the exchange's error. Cancelling it ends the exchange.
    template <typename Token>
    auto async_chunk(Token&& token) {
        return initiate<ChunkResult>(std::forward<Token>(token), &Transfer::take_chunk);
    }

    // From the reading task's thread: the next chunk when one is waiting already, without a trip to the strand.
    std::optional<Bytes> try_pop();
    // From the reading task's thread: a chunk that has been read, whose memory then carries a later chunk.
    void recycle(Bytes chunk);

    // Ends the exchange from any thread: the connection is closed and everything is released.
    void abandon();

private:
    struct Socket {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::uint64_t id = 0;
        int wanted = 0;  // CURL_POLL_*
        bool reading = false;
        bool writing = false;
    };

    explicit Transfer(const asio::any_io_executor& executor);

    template <typename R>
    using Take = std::optional<R> (Transfer::*)();

    template <typename R, typename Token>
    auto initiate(Token&& token, Take<R> take) {
        return asio::async_initiate<Token, void(R)>(
            [self = shared_from_this(), take](auto handler) {
                // The slot belongs to the awaiting task and may be signalled from another thread at any time, so it is
                // left as it is (only its owner may change it) and `settled` decides once whether a cancellation
                // still ends the exchange or comes after the answer was handed over.
                auto settled = std::make_shared<std::atomic<bool>>(false);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = self->weak_from_this(), settled](asio::cancellation_type) {
                        if (settled->exchange(true)) return;
                        if (auto transfer = weak.lock()) transfer->abandon();
                    });
                }
                asio::post(self->strand_, [self, take, settled, handler = std::move(handler)]() mutable {
                    self->await(take, std::move(settled), std::move(handler));
                });
            },
            token);
    }

    // On the strand: hands the result to the waiting task when there is one, else parks the handler in a wait on
    // `wake_` until serve() cancels that wait. Parked there, the handler belongs to the io_context, which destroys
    // it (and with it the waiting coroutine) when it goes away.
    template <typename R, typename Handler>
    void await(Take<R> take, std::shared_ptr<std::atomic<bool>> settled, Handler handler) {
        if (auto result = (this->*take)()) {
            settled->store(true);
            auto executor = asio::get_associated_executor(handler, strand_);
            asio::post(executor, [handler = std::move(handler), result = std::move(*result)]() mutable {
                std::move(handler)(std::move(result));
            });
        } else if (waiting_) {
            // Only one task may wait at a time (reading one body from two tasks is an error).
            R busy = std::unexpected(Error("the response is already being awaited"));
            settled->store(true);
            auto executor = asio::get_associated_executor(handler, strand_);
            asio::post(executor, [handler = std::move(handler), busy = std::move(busy)]() mutable {
                std::move(handler)(std::move(busy));
            });
            return;
        } else {
            waiting_ = true;
            wake_.expires_at(asio::steady_timer::time_point::max());
            wake_.async_wait([self = shared_from_this(), take, settled = std::move(settled),
                              handler = std::move(handler)](std::error_code) mutable {
                self->waiting_ = false;
                self->await(take, std::move(settled), std::move(handler));
            });
        }
        resume_reading();
    }

    std::optional<Error> prepare(const Settings& settings, const url::Url& address, const HeaderMap& headers);
    void begin();
    std::optional<HeadResult> take_head();
    std::optional<ChunkResult> take_chunk();
    void resume_reading();
    void serve();
    void close(const Error& reason);
    void release_curl();

    // libcurl callbacks. Nothing may unwind through libcurl: an exception in one ends the exchange instead, with the
    // callback's error value.
    template <typename R, typename Work>
    R guarded(R failure, Work&& work) noexcept {
        try {
            return work();
        } catch (...) {
            note_failure();
            return failure;
        }
    }
    void note_failure() noexcept;
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
    static int on_timer(CURLM*, long timeout_ms, void* self);
    static int on_close_socket(void* self, curl_socket_t fd);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
    static int on_request(void* self, char*, char*, int, int);

    bool watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(curl_socket_t fd);
    void ready(curl_socket_t fd, std::uint64_t id, int direction, const std::error_code& error);
    void drive(curl_socket_t fd, int events);
    void set_timer(long timeout_ms);
    void collect();
    void finish(CURLcode code);
    bool header_line(std::string_view line);
    std::size_t body(const char* data, std::size_t size);
    void deliver_head();
    Error error_for(CURLcode code) const;
    void received(std::size_t bytes);
    void check_stall();

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    // What a timeout error means: the exchange's time limit when it has run out, else the stall limit.
    std::optional<std::chrono::milliseconds> time_limit_;
    std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
    std::string stall_text_;
    // The stall limit: bytes of heads and bodies received in the last window, in slices that end at `end`. The window
    // is watched from the time a request goes out (connecting has a limit of its own) and starts again when the
    // transfer resumes after a pause.
    struct Slice {
        std::chrono::steady_clock::time_point end;
        std::size_t bytes = 0;
    };
    std::size_t stall_bytes_ = 0;
    std::chrono::steady_clock::duration stall_window_{};
    std::chrono::steady_clock::duration stall_slice_{};
    std::deque<Slice> window_;
    std::size_t window_bytes_ = 0;
    std::optional<std::chrono::steady_clock::time_point> watched_since_;
    asio::steady_timer stall_timer_;
    std::map<curl_socket_t, Socket> sockets_;
    std::uint64_t next_socket_id_ = 1;
    bool closed_ = false;

    bool ended_ = false;  // the libcurl handles are gone

    // The response as it arrives: the status and fields of the latest head, then the answer's head.
    std::uint16_t status_ = 0;
    std::vector<HeaderMap::Entry> fields_;
    Head head_;
    bool redirecting_ = false;
    std::size_t header_bytes_ = 0;
    bool head_delivered_ = false;
    std::optional<Error> abort_reason_;
    std::mutex queue_mutex_;  // guards queue_, spares_, queued_bytes_, paused_ and resume_posted_
    bool resume_posted_ = false;
    std::deque<Bytes> queue_;
    std::vector<Bytes> spares_;  // recycled chunks, emptied
    std::size_t queued_bytes_ = 0;
    bool paused_ = false;
    bool finished_ = false;
    std::optional<Error> error_;

    asio::steady_timer wake_;
    bool waiting_ = false;
};

}  // namespace http::detail
