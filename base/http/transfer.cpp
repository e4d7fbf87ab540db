#include "base/http/transfer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>

namespace http::detail {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// "HTTP/1.1 200 OK", "HTTP/2 204": the three digits after the version; 0 when they are missing.
std::uint16_t status_of(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    auto rest = trim(line.substr(space + 1));
    if (rest.size() < 3) return 0;
    std::uint16_t status = 0;
    for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') return 0;
        status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
    }
    return status;
}

}  // namespace

Transfer::Transfer(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)), timer_(strand_), stall_timer_(strand_), wake_(strand_) {}

Transfer::~Transfer() {
    closed_ = true;
    release_curl();
}

std::expected<std::shared_ptr<Transfer>, Error> Transfer::start(const asio::any_io_executor& executor,
                                                                const Settings& settings, const url::Url& address,
                                                                const HeaderMap& headers) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    if (address.scheme() != "http" && address.scheme() != "https") {
        return std::unexpected(Error("unsupported scheme \"" + address.scheme() + "\""));
    }
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name)) return std::unexpected(Error("invalid header name \"" + name + "\""));
        if (!valid_header_value(value)) return std::unexpected(Error("invalid value for header \"" + name + "\""));
    }
    std::shared_ptr<Transfer> transfer(new Transfer(executor));
    if (auto error = transfer->prepare(settings, address, headers)) return std::unexpected(std::move(*error));
    asio::post(transfer->strand_, [transfer] { transfer->begin(); });
    return transfer;
}

std::optional<Error> Transfer::prepare(const Settings& settings, const url::Url& address, const HeaderMap& headers) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return Error("libcurl could not start a transfer");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    // Credentials travel as an Authorization field (unless the caller gave one), never in the request line, and
    // only to the host they were given for.
    auto user = url::percent_decode(address.username_raw());
    auto password = url::percent_decode(address.password_raw());
    if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
        return Error("the address's user name or password holds a NUL byte");
    }
    url::Url target = address;
    target.set_username("");
    target.set_password("");
    target.set_hash("");
    auto href = target.href();

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_URL, href.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A server or a network in between must not move an https exchange to plain http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, address.scheme() == "https" ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    // Fewer, larger pieces for a large body: each piece costs a callback, a copy into the queue and a wake-up.
    set(CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, this);
    if (address.includes_credentials()) {
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(CURLOPT_USERNAME, user.c_str());
        set(CURLOPT_PASSWORD, password.c_str());
    }
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's spelling of a field with an empty value ("Name:" would drop the field).
        auto line = value.empty() ? name + ";" : name + ": " + value;
        auto* list = curl_slist_append(header_list_, line.c_str());
        if (list == nullptr) return Error("out of memory");
        header_list_ = list;
    }
    set(CURLOPT_HTTPHEADER, header_list_);
    if (settings.user_agent) set(CURLOPT_USERAGENT, settings.user_agent->c_str());
    if (settings.accept_invalid_certs) set(CURLOPT_SSL_VERIFYPEER, 0L);
    if (settings.accept_invalid_hostnames) set(CURLOPT_SSL_VERIFYHOST, 0L);
    if (settings.timeout) {
        // libcurl reads 0 as "no limit".
        set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(settings.timeout->count())));
        time_limit_ = settings.timeout;
    }
    // The stall limit, with or without a time limit: connecting (TLS and a proxy's tunnel included) gets the stall
    // window, and after that fewer than stall_bytes received in any window ends the exchange (check_stall). A
    // sliding count and not libcurl's low-speed check, whose average over a few seconds a short burst before each
    // of its windows keeps above the floor for ever. Keep-alive probes find a peer that went away without a word.
    const auto window = std::max<long>(1, static_cast<long>(settings.stall_window.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, window * 1000);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_request);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    stall_bytes_ = settings.stall_bytes;
    stall_window_ = std::chrono::seconds(window);
    stall_slice_ = stall_window_ / kStallSlices;
    stall_text_ = "the transfer stalled: less than " + std::to_string(settings.stall_bytes) + " bytes in " +
                  std::to_string(window) + " s";
    switch (settings.proxy_mode) {
    case Settings::Proxy::Environment:
        break;
    case Settings::Proxy::None:
        set(CURLOPT_PROXY, "");
        break;
    case Settings::Proxy::Fixed:
        set(CURLOPT_PROXY, settings.proxy.c_str());
        set(CURLOPT_NOPROXY, "");
        break;
    }
    if (settings.ca_file) {
        set(CURLOPT_CAINFO, settings.ca_file->c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (code != CURLE_OK) return Error(std::string("libcurl refused a setting: ") + curl_easy_strerror(code));
    if (settings.hook) settings.hook(easy_);
    return std::nullopt;
}

void Transfer::begin() {
    if (closed_) return;
    auto code = curl_multi_add_handle(multi_, easy_);
    if (code != CURLM_OK) {
        close(abort_reason_ ? *abort_reason_ : Error(curl_multi_strerror(code)));
        return;
    }
    check_stall();
}

int Transfer::on_request(void* self, char*, char*, int, int) {
    // Connected (or connected again after a redirect): from now on the peer has to keep sending.
    auto* transfer = static_cast<Transfer*>(self);
    transfer->watched_since_ = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

void Transfer::received(std::size_t bytes) {
    // Slices end on multiples of the slice length after the start, so that bytes of one slice add up in one entry.
    const auto now = std::chrono::steady_clock::now();
    const auto end = started_at_ + ((now - started_at_) / stall_slice_ + 1) * stall_slice_;
    if (window_.empty() || window_.back().end != end) window_.push_back({end, 0});
    window_.back().bytes += bytes;
    window_bytes_ += bytes;
}

void Transfer::check_stall() {
    if (ended_) return;
    const auto now = std::chrono::steady_clock::now();
    while (!window_.empty() && window_.front().end <= now - stall_window_) {
        window_bytes_ -= window_.front().bytes;
        window_.pop_front();
    }
    bool paused = false;
    {
        std::lock_guard lock(queue_mutex_);
        paused = paused_;
    }
    if (!paused && watched_since_ && now - *watched_since_ >= stall_window_ && window_bytes_ < stall_bytes_) {
        abort_reason_ = Error(stall_text_);
        close(*abort_reason_);
        return;
    }
    stall_timer_.expires_at(now + stall_slice_);
    stall_timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) self->check_stall();
    });
}

void Transfer::abandon() {
    if (auto self = weak_from_this().lock()) {
        asio::post(strand_, [self] { self->close(Error("the request was cancelled")); });
    }
}

std::optional<HeadResult> Transfer::take_head() {
    if (head_delivered_) return HeadResult(std::move(head_));
    if (error_) return HeadResult(std::unexpected(*error_));
    return std::nullopt;
}

std::optional<Bytes> Transfer::try_pop() {
    bool wake = false;
    Bytes chunk;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return std::nullopt;
        chunk = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= chunk.size();
        wake = paused_ && !resume_posted_ && queued_bytes_ < kMaxQueuedBodyBytes;
        resume_posted_ = resume_posted_ || wake;
    }
    if (wake) {
        asio::post(strand_, [self = shared_from_this()] {
            {
                std::lock_guard lock(self->queue_mutex_);
                self->resume_posted_ = false;
            }
            self->resume_reading();
        });
    }
    return chunk;
}

void Transfer::recycle(Bytes chunk) {
    // Only chunks of the usual size: the spares hold a bounded amount of memory.
    if (chunk.capacity() < kChunkBytes || chunk.capacity() > 2 * kChunkBytes) return;
    chunk.clear();
    std::lock_guard lock(queue_mutex_);
    if (spares_.size() < kMaxSpareChunks) spares_.push_back(std::move(chunk));
}

std::optional<ChunkResult> Transfer::take_chunk() {
    if (auto chunk = try_pop()) return ChunkResult(std::move(*chunk));
    if (error_) return ChunkResult(std::unexpected(*error_));
    if (finished_) return ChunkResult(std::nullopt);
    return std::nullopt;
}

void Transfer::resume_reading() {
    {
        std::lock_guard lock(queue_mutex_);
        if (!paused_ || ended_ || queued_bytes_ >= kMaxQueuedBodyBytes) return;
        paused_ = false;
    }
    // The time spent paused was the reader's, not the peer's.
    if (watched_since_) watched_since_ = std::chrono::steady_clock::now();
    // Hands over what libcurl held back (through on_write, at once), then lets it read again.
    auto code = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (code != CURLE_OK) {
        finish(code);
        return;
    }
    collect();
}

void Transfer::serve() {
    if (waiting_) wake_.cancel();
}

void Transfer::close(const Error& reason) {
    if (closed_) return;
    closed_ = true;
    if (!error_) error_ = reason;
    finished_ = true;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
        spares_.clear();
        queued_bytes_ = 0;
    }
    release_curl();
    serve();
}

void Transfer::release_curl() {
    if (ended_) return;
    ended_ = true;
    // Removing an unfinished exchange closes its connection; the multi handle's cleanup closes any other.
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(header_list_);
    easy_ = nullptr;
    multi_ = nullptr;
    header_list_ = nullptr;
    for (auto& [fd, socket] : sockets_) socket.descriptor->release();
    sockets_.clear();
    ++timer_generation_;
    timer_.cancel();
    stall_timer_.cancel();
}

int Transfer::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(-1, [&] {
        if (what == CURL_POLL_REMOVE) {
            transfer->forget(fd);
            return 0;
        }
        return transfer->watch(fd, what) ? 0 : -1;
    });
}

int Transfer::on_close_socket(void* self, curl_socket_t fd) {
    static_cast<Transfer*>(self)->forget(fd);
    return ::close(fd);
}

bool Transfer::watch(curl_socket_t fd, int what) {
    if (ended_) return true;
    auto& socket = sockets_[fd];
    if (!socket.descriptor) {
        std::error_code error;
        try {
            socket.descriptor = std::make_unique<asio::posix::stream_descriptor>(strand_);
            socket.descriptor->assign(fd, error);
        } catch (...) {
            sockets_.erase(fd);  // no entry without a descriptor
            throw;
        }
        if (error) {
            sockets_.erase(fd);
            abort_reason_ = Error("cannot watch a socket: " + error.message());
            return false;
        }
        socket.id = next_socket_id_++;
    }
    socket.wanted = what;
    arm(fd);
    return true;
}

void Transfer::forget(curl_socket_t fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) return;
    // Deregisters without closing: the socket is libcurl's.
    found->second.descriptor->release();
    sockets_.erase(found);
}

void Transfer::arm(curl_socket_t fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end() || ended_) return;
    auto& socket = found->second;
    auto self = shared_from_this();
    if ((socket.wanted & CURL_POLL_IN) != 0 && !socket.reading) {
        socket.reading = true;
        socket.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                      [self, fd, id = socket.id](const std::error_code& error) {
                                          self->ready(fd, id, CURL_CSELECT_IN, error);
                                      });
    }
    if ((socket.wanted & CURL_POLL_OUT) != 0 && !socket.writing) {
        socket.writing = true;
        socket.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                                      [self, fd, id = socket.id](const std::error_code& error) {
                                          self->ready(fd, id, CURL_CSELECT_OUT, error);
                                      });
    }
    // The reactor reports readiness as edges; one that came before the wait above was queued is not reported
    // again, so look once more and drive libcurl ourselves when the socket is ready already.
    pollfd probe{fd, 0, 0};
    if ((socket.wanted & CURL_POLL_IN) != 0) probe.events |= POLLIN;
    if ((socket.wanted & CURL_POLL_OUT) != 0) probe.events |= POLLOUT;
    if (::poll(&probe, 1, 0) <= 0 || probe.revents == 0) return;
    int events = 0;
    if ((probe.revents & POLLIN) != 0) events |= CURL_CSELECT_IN;
    if ((probe.revents & POLLOUT) != 0) events |= CURL_CSELECT_OUT;
    if ((probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) events |= CURL_CSELECT_ERR;
    asio::post(strand_, [self, fd, id = socket.id, events] {
        auto again = self->sockets_.find(fd);
        if (again == self->sockets_.end() || again->second.id != id) return;
        self->drive(fd, events);
        self->arm(fd);
    });
}

void Transfer::ready(curl_socket_t fd, std::uint64_t id, int direction, const std::error_code& error) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end() || found->second.id != id) return;
    (direction == CURL_CSELECT_IN ? found->second.reading : found->second.writing) = false;
    if (error == asio::error::operation_aborted) return;
    // libcurl may have stopped wanting this direction meanwhile (a paused transfer stops reading).
    if (!error && (found->second.wanted & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    drive(fd, error ? CURL_CSELECT_ERR : direction);
    arm(fd);
}

void Transfer::drive(curl_socket_t fd, int events) {
    if (ended_) return;
    int running = 0;
    auto code = curl_multi_socket_action(multi_, fd, events, &running);
    if (code != CURLM_OK) {
        close(abort_reason_ ? *abort_reason_ : Error(curl_multi_strerror(code)));
        return;
    }
    collect();
}

int Transfer::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(-1, [&] {
        transfer->set_timer(timeout_ms);
        return 0;
    });
}

void Transfer::set_timer(long timeout_ms) {
    ++timer_generation_;
    timer_.cancel();
    if (timeout_ms < 0 || ended_) return;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self = shared_from_this(), generation = timer_generation_](const std::error_code& error) {
        if (error || generation != self->timer_generation_) return;
        self->drive(CURL_SOCKET_TIMEOUT, 0);
    });
}

void Transfer::collect() {
    int left = 0;
    while (!ended_) {
        CURLMsg* message = curl_multi_info_read(multi_, &left);
        if (message == nullptr) return;
        if (message->msg == CURLMSG_DONE) {
            finish(message->data.result);
            return;
        }
    }
}

void Transfer::finish(CURLcode code) {
    if (finished_) return;
    if (code == CURLE_OK) {
        if (!head_delivered_ && status_ == 0) {
            long status = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
            status_ = static_cast<std::uint16_t>(status);
        }
        deliver_head();
    } else {
        error_ = error_for(code);
    }
    finished_ = true;
    release_curl();
    serve();
}

void Transfer::note_failure() noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            abort_reason_ = Error("out of memory");
        } catch (const std::exception& error) {
            abort_reason_ = Error(error.what());
        } catch (...) {
            abort_reason_ = Error("unexpected failure in a libcurl callback");
        }
    } catch (...) {
        // Not even room for the reason: libcurl's own error text stands in.
    }
}

Error Transfer::error_for(CURLcode code) const {
    if (abort_reason_) return *abort_reason_;
    std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirecting_) return Error("redirect refused: " + text);
    if (code == CURLE_OPERATION_TIMEDOUT &&
        (!time_limit_ || std::chrono::steady_clock::now() - started_at_ < *time_limit_)) {
        return Error(stall_text_ + " (" + text + ")");
    }
    return Error(std::move(text));
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    auto length = size * count;
    return transfer->guarded(std::size_t{0},
                             [&] { return transfer->header_line(std::string_view(data, length)) ? length : 0; });
}

bool Transfer::header_line(std::string_view line) {
    received(line.size());
    if (head_delivered_) return true;  // trailers
    header_bytes_ += line.size();
    if (header_bytes_ > kMaxHeaderBytes) {
        abort_reason_ = Error("the response headers are too large");
        return false;
    }
    if (line.starts_with("HTTP/")) {
        status_ = status_of(line);
        fields_.clear();
        return true;
    }
    if (trim(line).empty()) {
        // The end of one response's head. Interim responses and redirects that libcurl follows are not the answer.
        if (status_ >= 100 && status_ < 200) return true;
        auto location = std::find_if(fields_.begin(), fields_.end(),
                                     [](const HeaderMap::Entry& field) { return header_name_equal(field.first, "Location"); });
        if (status_ >= 300 && status_ < 400 && location != fields_.end() && !location->second.empty()) {
            redirecting_ = true;
            return true;
        }
        deliver_head();
        return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field.
        if (!fields_.empty()) {
            auto& value = fields_.back().second;
            auto more = trim(line);
            if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
        }
        return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    fields_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return true;
}

void Transfer::deliver_head() {
    if (head_delivered_) return;
    head_delivered_ = true;
    head_.status = status_;
    for (auto& [name, value] : fields_) head_.headers.insert(std::move(name), std::move(value));
    fields_.clear();
    serve();
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(std::size_t{CURL_WRITEFUNC_ERROR}, [&] { return transfer->body(data, size * count); });
}

std::size_t Transfer::body(const char* data, std::size_t size) {
    if (closed_) return 0;
    deliver_head();
    std::lock_guard lock(queue_mutex_);
    if (queued_bytes_ >= kMaxQueuedBodyBytes) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // libcurl hands over at most 16 KiB at a time; pieces that arrive before the reader asks are joined, so a fast
    // transfer costs the reader one wake-up per 64 KiB rather than per piece.
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (!queue_.empty() && queue_.back().size() + size <= kChunkBytes) {
        queue_.back().insert(queue_.back().end(), bytes, bytes + size);
    } else {
        // A recycled chunk when there is one: memory in use already, rather than memory freed and taken again.
        Bytes chunk;
        if (!spares_.empty()) {
            chunk = std::move(spares_.back());
            spares_.pop_back();
        }
        chunk.reserve(std::max(size, kChunkBytes));
        chunk.assign(bytes, bytes + size);
        queue_.push_back(std::move(chunk));
    }
    queued_bytes_ += size;
    received(size);
    serve();
    return size;
}

}  // namespace http::detail
