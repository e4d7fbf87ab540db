// The network of a test: real HTTPS servers on 127.0.0.1 under real host names, trusted through a throw-away CA,
// and a CONNECT proxy, all inside a private network and mount namespace so that nothing on the machine is touched
// and any port (443 too) is free.
//
//   int main(int argc, char** argv)          // or link harlume_test_net_main, which does exactly this
//   {   testnet::isolate(); ... RUN_ALL_TESTS(); }
//
//   TEST(Check, Finds) {
//       if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
//       // Site::start({"harlume.com"}) does the next five steps in one.
//       auto ca = testnet::TestCa::create();                    // openssl, in a temporary folder
//       auto cert = ca->issue({"harlume.com"});                 // for these names and 127.0.0.1
//       ASSERT_TRUE(ca->trust());                               // bundle (system + CA) over the system bundle
//       auto hosts = testnet::map_hosts({"harlume.com"});       // hosts file over /etc/hosts
//       auto server = testnet::Server::start({.port = 443, .certificate = *cert});
//       server->set_routes({{.path = "/latest.json", .body = R"({"version": "1.0.0"})"}});
//       ... the code under test asks https://harlume.com/latest.json ...
//       auto requests = server->requests();                     // method, target, headers as received, body
//   }
//
// isolate() must run before any thread starts (unshare refuses a namespace of its own to a threaded process). Tests
// that run under a display and a session bus start inside the namespace already, through in_namespace.sh (D-Bus
// and X listen on abstract sockets, which belong to the network namespace): as the test's emulator, e.g.
//   set(CMAKE_CROSSCOMPILING_EMULATOR ${HARLUME_TEST_NET_WRAPPER} xvfb-run -a dbus-run-session --)
// The handles undo what they did when they go (servers ended, bind mounts removed, folders deleted).
#pragma once

#include <chrono>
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

namespace testnet {

// Moves the process into a private mount namespace (mounts private) and a private network namespace with lo up.
// Call once at the start of main(). False when that was not possible; isolation_problem() says why.
bool isolate();
[[nodiscard]] bool isolated();
[[nodiscard]] const std::string& isolation_problem();

// A folder under the system's temporary folder, removed with everything in it when the handle goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// `source` bound over `target` (in this process's mount namespace) until the handle goes.
class BindMount {
public:
    static std::expected<BindMount, std::string> create(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);
    ~BindMount();
    BindMount(BindMount&& other) noexcept : target_(std::exchange(other.target_, {})) {}
    BindMount& operator=(BindMount&&) = delete;
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

private:
    explicit BindMount(std::filesystem::path target) : target_(std::move(target)) {}
    std::filesystem::path target_;
};

// A server certificate and its private key (PEM files).
struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A certificate authority made for this test (valid two days), in a temporary folder of its own.
class TestCa {
public:
    static constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

    static std::expected<TestCa, std::string> create();
    // A server certificate for these DNS names and the address 127.0.0.1, signed by this CA.
    std::expected<Certificate, std::string> issue(const std::vector<std::string>& dns_names);
    // The CA certificate alone (PEM), for clients that take a CA file.
    [[nodiscard]] std::filesystem::path ca_file() const;
    // Trusts the CA process-wide (OpenSSL/libcurl and GnuTLS/WebKit read the system bundle): a bundle of the
    // system's CAs and this one bound over the system bundle, until this handle goes.
    std::expected<void, std::string> trust();

private:
    explicit TestCa(TempDir dir) : dir_(std::move(dir)) {}
    TempDir dir_;
    int issued_ = 0;
    std::optional<BindMount> trusted_;
};

// These host names (and localhost) resolve to 127.0.0.1 until the handle goes: a hosts file bound over /etc/hosts.
class HostsFile {
public:
    static std::expected<HostsFile, std::string> create(const std::vector<std::string>& names);

private:
    HostsFile(TempDir dir, BindMount mount) : dir_(std::move(dir)), mount_(std::move(mount)) {}
    TempDir dir_;
    BindMount mount_;
};
inline std::expected<HostsFile, std::string> map_hosts(const std::vector<std::string>& names) {
    return HostsFile::create(names);
}

// Header lines in the order they were sent or received; names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a server answers requests for a path. Durations are waited without blocking other connections, and a wait
// notices a client that goes away.
struct Route {
    std::string path{};                        // the request's path (without the query, unless this holds a '?')
    bool prefix = false;                       // any path that starts with `path`
    int status = 200;
    std::optional<std::string> reason{};       // unset: the usual phrase
    bool no_reason = false;                    // a status line with the code alone ("HTTP/1.1 200")
    HeaderList headers{};                      // sent as they are, malformed values included
    std::string body{};                        // bytes
    std::filesystem::path body_file{};         // the body from a file instead (big archives)
    bool length = true;                        // add Content-Length unless `headers` has one (false: ends at close)
    bool chunked = false;                      // Transfer-Encoding: chunked
    std::size_t chunk_size = 16384;            // bytes written at a time
    std::chrono::milliseconds delay{0};        // before the answer
    std::chrono::milliseconds chunk_delay{0};  // between pieces of the body
    std::optional<std::size_t> cut_after{};    // close the connection after this many body bytes
    bool endless_headers = false;              // header lines for ever
    bool endless = false;                      // the body (or chunk_size bytes) again and again for ever; no
                                               // Content-Length is added
    std::chrono::milliseconds head_byte_delay{0};  // the status line and header lines one byte at a time
    std::optional<std::string> raw{};          // these bytes instead of an answer, then close
    bool hang = false;                         // never answer
    std::string host{};                        // only requests for this host name (Host header); empty: any
};

struct Request {
    int connection = 0;
    std::string method;
    std::string target;
    std::string version;
    HeaderList headers;
    std::string body;

    // The first value of a header, the name compared without case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // Every value of a header, in order.
    [[nodiscard]] std::vector<std::string> headers_named(std::string_view name) const;
};

// What became of one connection to a server.
struct Connection {
    enum class Ending {
        Open,          // still being served
        Answered,      // the whole answer was sent
        Cut,           // closed on purpose by the route
        ClientClosed,  // the client went before the answer was complete (or sent no request)
        TlsFailed,     // no TLS handshake (e.g. the client refused the certificate)
    };
    int id = 0;
    std::optional<Request> request;
    Ending ending = Ending::Open;
    std::uint64_t body_bytes_sent = 0;
};

class Process;

struct ServerOptions {
    std::uint16_t port = 0;                    // 0: a free port
    std::optional<Certificate> certificate{};  // HTTPS with this certificate; plain HTTP without
    std::vector<Route> routes{};
};

// An HTTP(S) server on 127.0.0.1 in a child process; ended when the handle goes. Paths without a route get 404.
// One request per connection.
class Server {
public:
    static std::expected<Server, std::string> start(ServerOptions options);
    ~Server();
    Server(Server&&) noexcept;
    Server& operator=(Server&&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "https://<host>:<port>" ("http" without a certificate); the port is left out when it is the scheme's own.
    [[nodiscard]] std::string base_url(std::string_view host = "127.0.0.1") const;
    // Takes effect from the next request on.
    void set_routes(const std::vector<Route>& routes);

    [[nodiscard]] std::vector<Connection> connections() const;
    [[nodiscard]] std::vector<Request> requests() const;
    // Polls the log until `done` holds; false after `timeout`.
    bool wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    Server(TempDir dir, std::unique_ptr<Process> process, std::uint16_t port, bool tls);
    TempDir dir_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// The usual set-up in one: a test CA, trusted; these names (and 127.0.0.1) resolving to 127.0.0.1; and an HTTPS
// server for them on `port` (0: a free one) without routes yet.
struct Site {
    TestCa ca;
    Certificate certificate;
    HostsFile hosts;
    Server server;

    static std::expected<Site, std::string> start(const std::vector<std::string>& names, std::uint16_t port = 0);
};

// A CONNECT proxy on 127.0.0.1 (a free port) in a child process: tunnels to any host:port and logs the targets.
class Proxy {
public:
    static std::expected<Proxy, std::string> start();
    ~Proxy();
    Proxy(Proxy&&) noexcept;
    Proxy& operator=(Proxy&&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"
    // The "host:port" of every tunnel opened so far, in order.
    [[nodiscard]] std::vector<std::string> tunnels() const;
    // The headers of each CONNECT request, in the order of tunnels().
    [[nodiscard]] std::vector<HeaderList> tunnel_headers() const;

private:
    Proxy(TempDir dir, std::unique_ptr<Process> process, std::uint16_t port);
    TempDir dir_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

}  // namespace testnet
