// An HTTP client on libcurl's multi interface, driven by the Asio runtime.
//
// A request is a coroutine (asio::awaitable) on whatever executor awaits it: while it waits for the network it
// holds no thread. The response's body is read chunk by chunk; the transfer pauses while the reader is behind, so a
// slow reader costs a bounded amount of memory. Dropping the Response, or cancelling the awaiting coroutine through
// its cancellation slot, ends the transfer and closes its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>

#include "base/url/url.h"

namespace http {

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Header field name: a non-empty token (RFC 9110).
[[nodiscard]] bool valid_header_name(std::string_view name);
// Header field value: visible ASCII, blanks, tabs and bytes from 0x80 up; never CR, LF, NUL or other controls.
[[nodiscard]] bool valid_header_value(std::string_view value);

// Header fields in order. Names compare without regard to ASCII letter case; a name may occur more than once.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    HeaderMap() = default;
    HeaderMap(std::initializer_list<Entry> entries) : entries_(entries) {}

    // Adds a field after the others, keeping earlier fields of the same name.
    void insert(std::string name, std::string value);
    // Drops every field of this name and adds one with `value`, where the first of them was (else at the end).
    void replace(std::string name, std::string value);
    // Drops every field of this name; returns how many there were.
    std::size_t erase(std::string_view name);

    // The first value of this name.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const { return entries_.end(); }

    friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

private:
    std::vector<Entry> entries_;
};

// ASCII case-insensitive comparison of header names.
[[nodiscard]] bool header_name_equal(std::string_view a, std::string_view b);

// The body length that the Content-Length field announces: one or more decimal digits (no sign, no blank) within
// 64 bits, the same in every field of that name. Absent without the field or with any other value.
[[nodiscard]] std::optional<std::uint64_t> content_length(const HeaderMap& headers);

using Bytes = std::vector<std::uint8_t>;

namespace detail {
class Transfer;
struct Settings;
}  // namespace detail

class Response {
public:
    // No exchange (status 0; reading the body is an error), as a moved-from Response is; lets a Response be a
    // coroutine's result where Asio wants a default value.
    Response() = default;
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    // Ends the transfer when the body has not been read to its end.
    ~Response();

    // The status code of the final response (after redirects).
    [[nodiscard]] std::uint16_t status() const { return status_; }
    [[nodiscard]] const HeaderMap& headers() const { return headers_; }

    // The next piece of the body, in order; nullopt at the end of the body. After an error every later call gives
    // the same error.
    [[nodiscard]] asio::awaitable<std::expected<std::optional<Bytes>, Error>> next_chunk();
    // The rest of the body in one buffer.
    [[nodiscard]] asio::awaitable<std::expected<Bytes, Error>> bytes();
    // Hands back a chunk that next_chunk() gave and that has been read, so that its memory carries a later chunk
    // instead of a fresh allocation (which the allocator may have given back to the system and would fault in again).
    void recycle(Bytes chunk);

    // Refuses a body of more than `max` bytes: an error at once when content_length() announces more, and later the
    // reading fails (and the exchange ends) as soon as the body passes `max`, whatever the Content-Length field says.
    [[nodiscard]] std::expected<void, Error> limit_body(std::uint64_t max);

private:
    friend class Client;
    Response(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status, HeaderMap headers);

    std::shared_ptr<detail::Transfer> transfer_;
    std::uint16_t status_ = 0;
    HeaderMap headers_;
    std::optional<std::uint64_t> max_body_;
    std::uint64_t body_bytes_ = 0;
    std::optional<Error> error_;  // the body passed max_body_
};

class Client {
public:
    // GET `address`. Redirects are followed (at most 10); from an https address only to https addresses. A user
    // name and password in the address are sent as Basic authorization (percent-decoded) unless `headers` holds an
    // Authorization field, and never as part of the request line. Failing to connect, TLS failures, the timeout and
    // bad answers are Error values; a status of any number is a Response.
    [[nodiscard]] asio::awaitable<std::expected<Response, Error>> get(url::Url address, HeaderMap headers = {}) const;
    [[nodiscard]] asio::awaitable<std::expected<Response, Error>> get(std::string_view address,
                                                                      HeaderMap headers = {}) const;

private:
    friend class ClientBuilder;
    explicit Client(std::shared_ptr<const detail::Settings> settings) : settings_(std::move(settings)) {}
    static asio::awaitable<std::expected<Response, Error>> send(std::shared_ptr<const detail::Settings> settings,
                                                                url::Url address, HeaderMap headers);

    std::shared_ptr<const detail::Settings> settings_;
};

// Settings of a client. By default: no User-Agent, TLS checked against the system's trust store, no time limit but
// the stall limit, proxies from the environment (http_proxy, https_proxy, all_proxy, no_proxy).
class ClientBuilder {
public:
    ClientBuilder();
    ClientBuilder(const ClientBuilder&);
    ClientBuilder(ClientBuilder&&) noexcept;
    ClientBuilder& operator=(const ClientBuilder&);
    ClientBuilder& operator=(ClientBuilder&&) noexcept;
    ~ClientBuilder();

    ClientBuilder& user_agent(std::string value);
    // Accept server certificates that do not verify.
    ClientBuilder& danger_accept_invalid_certs(bool accept);
    // Accept server certificates issued for another host name.
    ClientBuilder& danger_accept_invalid_hostnames(bool accept);
    // A limit for the whole exchange, from connecting to the end of the body.
    ClientBuilder& timeout(std::chrono::milliseconds limit);
    // The stall limit, which holds with or without a timeout: a connection not made within `window` fails, and so
    // does an exchange that, once its request is out, receives fewer than `bytes` (of heads and body) in any span of
    // `window`; time that the transfer spends paused because its reader is behind does not count. By default 1024
    // bytes in 120 s.
    ClientBuilder& stall_limit(std::size_t bytes, std::chrono::seconds window);
    // No proxy at all, not even the environment's.
    ClientBuilder& no_proxy();
    // One proxy (http, https, socks4, socks4a, socks5 or socks5h) for every scheme and every host; an address the
    // client cannot use makes build() fail.
    ClientBuilder& proxy(const url::Url& address);
    ClientBuilder& proxy(std::string_view address);
    // Called last with each request's libcurl handle, after every other setting.
    ClientBuilder& curl_settings(std::function<void(CURL*)> hook);
    // Trust the certificates in this PEM file instead of the system's store (tests use it for a test CA).
    ClientBuilder& ca_file(std::filesystem::path file);

    [[nodiscard]] std::expected<Client, Error> build() const;

private:
    std::unique_ptr<detail::Settings> settings_;
    std::optional<Error> proxy_error_;
};

}  // namespace http
