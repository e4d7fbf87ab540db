/*
 * Implements ClientBuilder, Client and Response on top of detail::Transfer. The builder edits its
 * own Settings and build() copies them into a shared, const Settings, so later builder calls never
 * reach a built Client. Client::send starts a Transfer, awaits its head and moves the Transfer
 * into a Response. The Response then reads the body chunk by chunk, enforces an optional size
 * limit, and abandons the Transfer when it is over the limit, reassigned or destroyed.
 */
#include "base/http/http.h"

#include <algorithm>
#include <string>

#include "base/http/transfer.h"

namespace http {


ClientBuilder::ClientBuilder() : settings_(std::make_unique<detail::Settings>()) {}
// A deep copy: each builder owns its Settings, so changing the copy leaves the original as it was.
ClientBuilder::ClientBuilder(const ClientBuilder& other)
    : settings_(std::make_unique<detail::Settings>(*other.settings_)), proxy_error_(other.proxy_error_) {}
ClientBuilder::ClientBuilder(ClientBuilder&&) noexcept = default;
ClientBuilder& ClientBuilder::operator=(const ClientBuilder& other) {
    if (this != &other) *this = ClientBuilder(other);
    return *this;
}
ClientBuilder& ClientBuilder::operator=(ClientBuilder&&) noexcept = default;
ClientBuilder::~ClientBuilder() = default;

ClientBuilder& ClientBuilder::user_agent(std::string value) {
    settings_->user_agent = std::move(value);
    return *this;
}
ClientBuilder& ClientBuilder::danger_accept_invalid_certs(bool accept) {
    settings_->accept_invalid_certs = accept;
    return *this;
}
ClientBuilder& ClientBuilder::danger_accept_invalid_hostnames(bool accept) {
    settings_->accept_invalid_hostnames = accept;
    return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds limit) {
    settings_->timeout = limit;
    return *this;
}
ClientBuilder& ClientBuilder::stall_limit(std::size_t bytes, std::chrono::seconds window) {
    settings_->stall_bytes = bytes;
    settings_->stall_window = window;
    return *this;
}
ClientBuilder& ClientBuilder::no_proxy() {
    settings_->proxy_mode = detail::Settings::Proxy::None;
    settings_->proxy.clear();
    proxy_error_.reset();
    return *this;
}
ClientBuilder& ClientBuilder::proxy(const url::Url& address) {
    // Each call starts from no error, so a valid proxy clears an earlier bad one. The mode and
    // address are stored even when invalid, and build() then reports the error.
    proxy_error_.reset();
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), address.scheme()) == std::end(kSchemes)) {
        proxy_error_ = Error("unsupported proxy scheme \"" + address.scheme() + "\"");
    } else if (address.hostname().empty()) {
        proxy_error_ = Error("the proxy address has no host");
    }
    settings_->proxy_mode = detail::Settings::Proxy::Fixed;
    settings_->proxy = address.href();
    return *this;
}
ClientBuilder& ClientBuilder::proxy(std::string_view address) {
    auto parsed = url::Url::parse(address);
    if (!parsed) {
        // An unparsable address still selects a fixed proxy, so build() fails instead of falling
        // back to the environment's proxies.
        settings_->proxy_mode = detail::Settings::Proxy::Fixed;
        settings_->proxy.clear();
        proxy_error_ = Error("invalid proxy address: " + parsed.error().message);
        return *this;
    }
    return proxy(*parsed);
}
ClientBuilder& ClientBuilder::curl_settings(std::function<void(CURL*)> hook) {
    settings_->hook = std::move(hook);
    return *this;
}
ClientBuilder& ClientBuilder::ca_file(std::filesystem::path file) {
    settings_->ca_file = std::move(file);
    return *this;
}

std::expected<Client, Error> ClientBuilder::build() const {
    // A stored proxy error counts only in Fixed mode, and no_proxy() both leaves that mode and
    // clears the error.
    if (settings_->proxy_mode == detail::Settings::Proxy::Fixed && proxy_error_) return std::unexpected(*proxy_error_);
    return Client(std::make_shared<const detail::Settings>(*settings_));
}

Response::Response(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status, HeaderMap headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        // The transfer held so far is ended before the other's takes its place, as the destructor
        // would end it.
        if (transfer_) transfer_->abandon();
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        max_body_ = other.max_body_;
        body_bytes_ = other.body_bytes_;
        error_ = std::move(other.error_);
    }
    return *this;
}

Response::~Response() {
    if (transfer_) transfer_->abandon();
}

namespace {

Error body_too_large(std::uint64_t max) {
    return Error("the response body is larger than " + std::to_string(max) + " bytes");
}

}  // namespace

std::expected<void, Error> Response::limit_body(std::uint64_t max) {
    max_body_ = max;
    // Any other value is left to the counting in next_chunk().
    if (auto announced = content_length(headers_); announced && *announced > max) {
        // Kept in error_, so every later next_chunk() returns this error without touching the
        // transfer.
        error_ = body_too_large(max);
        if (transfer_) transfer_->abandon();
        return std::unexpected(*error_);
    }
    return {};
}

asio::awaitable<std::expected<std::optional<Bytes>, Error>> Response::next_chunk() {
    if (error_) co_return std::unexpected(*error_);
    if (!transfer_) co_return std::unexpected(Error("the response has no exchange"));
    std::expected<std::optional<Bytes>, Error> chunk;
    // A chunk already queued is taken without suspending. Only an empty queue waits for the
    // transfer's next chunk, its end (nullopt) or its error.
    if (auto ready = transfer_->try_pop()) {
        chunk = std::optional<Bytes>(std::move(*ready));
    } else {
        chunk = co_await transfer_->async_chunk(asio::use_awaitable);
    }
    // Only data chunks count toward the limit, while the end marker and errors pass through.
    // Example: with a limit of 100, chunks of 64 and 64 reach 128, so the second call fails and
    // the exchange ends.
    if (max_body_ && chunk && *chunk) {
        body_bytes_ += (*chunk)->size();
        if (body_bytes_ > *max_body_) {
            error_ = body_too_large(*max_body_);
            transfer_->abandon();
            co_return std::unexpected(*error_);
        }
    }
    co_return chunk;
}

void Response::recycle(Bytes chunk) {
    if (transfer_) transfer_->recycle(std::move(chunk));
}

asio::awaitable<std::expected<Bytes, Error>> Response::bytes() {
    Bytes all;
    while (true) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        // An empty optional marks the body's end. An error part way discards everything collected
        // so far.
        if (!*chunk) co_return all;
        all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
    }
}

namespace {

// Ends the exchange when the awaiting coroutine is destroyed before the response is handed over.
struct AbandonOnExit {
    std::shared_ptr<detail::Transfer> transfer;
    ~AbandonOnExit() {
        if (transfer) transfer->abandon();
    }
};

// Lets the string overload hand back an awaitable for a parse error without starting any transfer.
asio::awaitable<std::expected<Response, Error>> fail(Error error) { co_return std::unexpected(std::move(error)); }

}  // namespace

asio::awaitable<std::expected<Response, Error>> Client::send(std::shared_ptr<const detail::Settings> settings,
                                                              url::Url address, HeaderMap headers) {
    auto executor = co_await asio::this_coro::executor;
    auto started = detail::Transfer::start(executor, *settings, address, headers);
    if (!started) co_return std::unexpected(started.error());
    // Until the Response is built, destroying this coroutine abandons the transfer. std::exchange
    // below empties the guard, so the Response alone owns the transfer.
    AbandonOnExit guard{*started};
    auto head = co_await guard.transfer->async_head(asio::use_awaitable);
    if (!head) co_return std::unexpected(head.error());
    co_return Response(std::exchange(guard.transfer, nullptr), head->status, std::move(head->headers));
}

asio::awaitable<std::expected<Response, Error>> Client::get(url::Url address, HeaderMap headers) const {
    // Not a coroutine itself: settings_ goes by value into the static send(), so the request keeps
    // its own reference and does not need the Client to outlive it.
    return send(settings_, std::move(address), std::move(headers));
}

asio::awaitable<std::expected<Response, Error>> Client::get(std::string_view address, HeaderMap headers) const {
    auto parsed = url::Url::parse(address);
    if (!parsed) return fail(Error("invalid address: " + parsed.error().message));
    return send(settings_, std::move(*parsed), std::move(headers));
}

}  // namespace http
