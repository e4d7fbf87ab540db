#include "base/http/http.h"

namespace http {

namespace detail {

struct Settings {
    enum class Proxy { Environment, None, Fixed };

    std::optional<std::string> user_agent;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    std::optional<std::chrono::milliseconds> timeout;
    Proxy proxy_mode = Proxy::Environment;
    std::string proxy;
    std::function<void(CURL*)> hook;
    std::optional<std::filesystem::path> ca_file;
};

class Transfer {};

}  // namespace detail

ClientBuilder::ClientBuilder() : settings_(std::make_unique<detail::Settings>()) {}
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
ClientBuilder& ClientBuilder::no_proxy() {
    settings_->proxy_mode = detail::Settings::Proxy::None;
    settings_->proxy.clear();
    proxy_error_.reset();
    return *this;
}
ClientBuilder& ClientBuilder::proxy(const url::Url& address) {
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
    if (settings_->proxy_mode == detail::Settings::Proxy::Fixed && proxy_error_) return std::unexpected(*proxy_error_);
    return Client(std::make_shared<const detail::Settings>(*settings_));
}

Response::Response(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status, HeaderMap headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

asio::awaitable<std::expected<std::optional<Bytes>, Error>> Response::next_chunk() {
    co_return std::unexpected(Error("not implemented"));
}

asio::awaitable<std::expected<Bytes, Error>> Response::bytes() {
    co_return std::unexpected(Error("not implemented"));
}

asio::awaitable<std::expected<Response, Error>> Client::get(const url::Url&, HeaderMap) const {
    co_return std::unexpected(Error("not implemented"));
}

asio::awaitable<std::expected<Response, Error>> Client::get(std::string_view address, HeaderMap headers) const {
    auto parsed = url::Url::parse(address);
    if (!parsed) co_return std::unexpected(Error("invalid address: " + parsed.error().message));
    co_return co_await get(*parsed, std::move(headers));
}

}  // namespace http
