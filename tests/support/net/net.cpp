#include "net.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../gui/child_process.h"
#include "../tool.h"

namespace testnet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Its starting text is not empty, so isolated() stays false until isolate() clears the text; on
// failure it holds the reason.
std::string& problem() {
    static std::string text = "testnet::isolate() was not called";
    return text;
}

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Answers an empty string on success, else the text of the first failure; later steps are skipped
// once one has failed.
std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket for lo");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    // The flags are read first, so only UP and RUNNING are added and the flags already set are
    // kept.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = errno_text("reading the flags of lo");
    } else if ((request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = errno_text("bringing lo up");
    }
    // An IPv4 address besides 127.0.0.1 (on lo, so it leads nowhere): resolvers that ask getaddrinfo for the address
    // families the machine has configured (AI_ADDRCONFIG: GLib's, hence WebKit's) find none on a bare loopback and
    // resolve no name at all, the mapped host names included.
    if (failure.empty()) {
        // Setting an address on the label lo:1 adds a second address to lo instead of replacing
        // 127.0.0.1.
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(0x0AFFFF01);  // 10.255.255.1
        // EEXIST is accepted, so a namespace that already has the address does not count as a
        // failure.
        if (::ioctl(fd, SIOCSIFADDR, &alias) != 0 && errno != EEXIST) failure = errno_text("adding an address to lo");
    }
    ::close(fd);
    return failure;
}

// A missing file reads as empty text, which callers such as trust() and start_script() rely on.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // True only when the stream is still good after the flush, so a failed open or a short write
    // answers false.
    return static_cast<bool>(out.flush());
}

// Runs a program to its end, within a minute, with its output in `output`; the exit status, -1 when it could not
// start or ran past the minute.
int run(const std::vector<std::string>& argv, const fs::path& output) {
    harlume::testing::ToolOptions options;
    options.merge_stderr = true;
    // The output goes to a file so that a caller can read it after the run; on timeout the run's
    // description is appended.
    options.output_file = output;
    const auto ran = harlume::testing::run_tool(argv, 60s, options);
    if (ran.timed_out) write_file(output, read_file(output) + "\n" + ran.describe() + "\n");
    // A missing status, from a failed start or a timeout, becomes -1.
    return ran.status.value_or(-1);
}

std::expected<void, std::string> run_openssl(const fs::path& dir, std::vector<std::string> args) {
    const fs::path output = dir / "openssl.log";
    // With openssl placed in front, args[1] is the subcommand named in the error, followed by the
    // log's text.
    args.insert(args.begin(), "openssl");
    const int status = run(args, output);
    if (status == 0) return {};
    return std::unexpected("openssl " + args[1] + " failed (" + std::to_string(status) + "): " + read_file(output));
}

std::string latin1(const std::string& utf8) {
    // The log holds header bytes as latin-1 code points; back to the bytes.
    std::string bytes;
    // Decodes only two-byte sequences, enough for code points up to 0xFF: C3 A9 gives ((0x03 << 6)
    // | 0x29) = 0xE9.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead >= 0xC0 && i + 1 < utf8.size()) {
            bytes.push_back(static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(lead));
        }
    }
    return bytes;
}

// Bytes as latin-1 code points in UTF-8, which the server sends back as the same bytes.
std::string code_points(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Each 3 input bytes make 4 characters, and a short last group is padded with '=': the single
    // byte 0x4D gives "TQ==".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t block = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) block |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) block |= static_cast<unsigned char>(bytes[i + 2]);
        text.push_back(ALPHABET[(block >> 18) & 63]);
        text.push_back(ALPHABET[(block >> 12) & 63]);
        text.push_back(i + 1 < bytes.size() ? ALPHABET[(block >> 6) & 63] : '=');
        text.push_back(i + 2 < bytes.size() ? ALPHABET[block & 63] : '=');
    }
    return text;
}

// Skips '=' and every other character outside the alphabet, and emits a byte each time 8 bits have
// built up; the few bits left at the end are dropped.
std::string unbase64(std::string_view text) {
    std::string bytes;
    std::uint32_t block = 0;
    int bits = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        if (value < 0) continue;
        // When block wraps as an unsigned value, it loses only high bits whose bytes were already
        // emitted, because at most 13 bits are still pending.
        block = (block << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((block >> bits) & 0xFF));
        }
    }
    return bytes;
}

HeaderList headers_of(const Json& entry) {
    HeaderList headers;
    // An entry without "headers" gives an empty list; each pair is [name, value] in latin-1 code
    // points, and at() throws when a pair is short.
    for (const auto& pair : entry.value("headers", Json::array())) {
        headers.emplace_back(latin1(pair.at(0).get<std::string>()), latin1(pair.at(1).get<std::string>()));
    }
    return headers;
}

// The complete lines of a JSON-lines log (one still being written is left for the next read).
std::vector<Json> log_entries(const fs::path& path) {
    std::vector<Json> entries;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);) {
        // Parsing with exceptions off marks a partial last line as discarded instead of throwing,
        // so it is skipped.
        auto entry = Json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

Json route_json(const Route& route) {
    Json headers = Json::array();
    // Names and values go through code_points so that any byte, valid UTF-8 or not, survives the
    // JSON text.
    for (const auto& [name, value] : route.headers) headers.push_back({code_points(name), code_points(value)});
    // Delays go out as seconds: a 250 ms delay is written as 0.25.
    Json json = {{"path", route.path},       {"prefix", route.prefix},
                 {"status", route.status},   {"headers", headers},
                 {"length", route.length},   {"chunked", route.chunked},
                 {"chunk_size", route.chunk_size},
                 {"delay", static_cast<double>(route.delay.count()) / 1000.0},
                 {"chunk_delay", static_cast<double>(route.chunk_delay.count()) / 1000.0},
                 {"endless_headers", route.endless_headers},
                 {"endless", route.endless},
                 {"head_byte_delay", static_cast<double>(route.head_byte_delay.count()) / 1000.0},
                 {"hang", route.hang}};
    // no_reason wins over reason and writes an explicit null; with neither, the key is left out.
    if (route.no_reason) json["reason"] = nullptr;
    else if (route.reason) json["reason"] = *route.reason;
    // A body file wins over the inline body, which is otherwise always sent, even when empty.
    if (!route.body_file.empty()) json["body_file"] = route.body_file.string();
    else json["body_b64"] = base64(route.body);
    if (route.cut_after) json["cut_after"] = *route.cut_after;
    if (route.raw) json["raw_b64"] = base64(*route.raw);
    if (!route.host.empty()) json["host"] = route.host;
    return json;
}

// ASCII case-insensitive name match; ranges::equal also needs the same length, so "Host" never
// matches "Hosts".
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

// ---- namespaces

bool isolate() {
    auto& reason = problem();
    // Cleared first, so a retry does not keep an earlier failure's text.
    reason.clear();
    if (::geteuid() != 0) {
        reason = "needs root for a private network and mount namespace";
        return false;
    }
    // in_namespace.sh made the network namespace already (and the display and bus inside it).
    const char* inherited = std::getenv("HARLUME_TEST_NETNS");
    // When HARLUME_TEST_NETNS is exactly "1", only a mount namespace is made; any other value also
    // makes a new network namespace.
    const int flags = CLONE_NEWNS | (inherited != nullptr && std::string_view(inherited) == "1" ? 0 : CLONE_NEWNET);
    if (::unshare(flags) != 0) {
        reason = errno_text("unshare of the mount and network namespaces failed");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = errno_text("making the mounts private failed");
    } else {
        reason = bring_loopback_up();
    }
    return reason.empty();
}

bool isolated() { return problem().empty(); }

const std::string& isolation_problem() { return problem(); }

// ---- files and mounts

// Ends a test whose harness cannot go on (a full or read-only temporary folder), saying so first: an abort alone
// shows only a signal.
[[noreturn]] static void harness_failure(const std::string& what) {
    std::fprintf(stderr, "test network harness: %s\n", what.c_str());
    // Flushed before abort, which need not flush stdio streams.
    std::fflush(stderr);
    std::abort();
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "harlume-net-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) harness_failure("cannot make " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

// The moved-from object is left with an empty path, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::expected<BindMount, std::string> BindMount::create(const fs::path& source, const fs::path& target) {
    // Bind mounts are made only after isolate() succeeded, so they stay inside the private mount
    // namespace.
    if (!isolated()) return std::unexpected("not in a private mount namespace: " + isolation_problem());
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::unexpected(errno_text("binding " + source.string() + " over " + target.string()));
    }
    // The mount is undone when the returned object is destroyed.
    return BindMount(target);
}

BindMount::~BindMount() {
    // MNT_DETACH takes the mount off even while the target is still in use; an empty target, as
    // after a move, is skipped.
    if (!target_.empty()) (void)::umount2(target_.c_str(), MNT_DETACH);
}

// ---- CA

std::expected<TestCa, std::string> TestCa::create() {
    // The folder holds the CA's key and certificate and travels into the TestCa, so everything is
    // deleted with it.
    TempDir dir;
    const auto& d = dir.path();
    if (!write_file(d / "ca.cnf",
                    "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Harlume test CA\n"
                    "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier = hash\n")) {
        return std::unexpected("cannot write in " + d.string());
    }
    // A self-signed P-256 CA valid for two days, with an unencrypted key (-nodes) so that later
    // signing needs no password.
    auto made = run_openssl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2",
                                "-config", (d / "ca.cnf").string(), "-extensions", "ca"});
    if (!made) return std::unexpected(made.error());
    return TestCa(std::move(dir));
}

std::expected<Certificate, std::string> TestCa::issue(const std::vector<std::string>& dns_names) {
    const auto& d = dir_.path();
    // Each certificate gets its own stem, server1, server2 and so on, so one issue() never
    // overwrites the files of another.
    const std::string stem = "server" + std::to_string(++issued_);
    std::string names;
    for (const auto& name : dns_names) names += "DNS:" + name + ",";
    names += "IP:127.0.0.1";
    const fs::path config = d / (stem + ".cnf");
    if (!write_file(config, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " +
                                (dns_names.empty() ? std::string("127.0.0.1") : dns_names.front()) +
                                "\n[server]\nbasicConstraints = critical,CA:FALSE\n"
                                "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                                "authorityKeyIdentifier = keyid\nsubjectAltName = " + names + "\n")) {
        return std::unexpected("cannot write in " + d.string());
    }
    Certificate certificate{d / (stem + ".pem"), d / (stem + ".key")};
    // With -CA and -CAkey, req -x509 signs the server key with the test CA instead of self-signing
    // it.
    auto made = run_openssl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", certificate.key.string(), "-out", certificate.cert.string(), "-days", "2",
                                "-config", config.string(), "-extensions", "server", "-CA",
                                (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string()});
    if (!made) return std::unexpected(made.error());
    return certificate;
}

fs::path TestCa::ca_file() const { return dir_.path() / "ca.pem"; }

std::expected<void, std::string> TestCa::trust() {
    // Trusting twice is a no-op; the mount kept in trusted_ lasts as long as the TestCa.
    if (trusted_) return {};
    const fs::path bundle = dir_.path() / "bundle.crt";
    std::string system = read_file(SYSTEM_BUNDLE);
    // Adds a newline when the system text lacks one, so that the CA's PEM block starts on a line
    // of its own.
    if (!system.empty() && system.back() != '\n') system += '\n';
    if (!write_file(bundle, system + read_file(ca_file()))) return std::unexpected("cannot write " + bundle.string());
    if (!fs::exists(SYSTEM_BUNDLE)) return std::unexpected(std::string("no system CA bundle at ") + SYSTEM_BUNDLE);
    // Every process that reads the system bundle path now sees the system's CAs plus the test CA.
    auto mount = BindMount::create(bundle, SYSTEM_BUNDLE);
    if (!mount) return std::unexpected(mount.error());
    trusted_.emplace(std::move(*mount));
    return {};
}

// ---- hosts

std::expected<HostsFile, std::string> HostsFile::create(const std::vector<std::string>& names) {
    TempDir dir;
    std::string content = "127.0.0.1\tlocalhost";
    for (const auto& name : names) content += " " + name;
    content += "\n::1\tlocalhost\n";
    const fs::path file = dir.path() / "hosts";
    if (!write_file(file, content)) return std::unexpected("cannot write " + file.string());
    auto mount = BindMount::create(file, "/etc/hosts");
    if (!mount) return std::unexpected(mount.error());
    return HostsFile(std::move(dir), std::move(*mount));
}

// ---- servers

class Process {
public:
    explicit Process(const std::vector<std::string>& argv) : child(argv) {}
    harlume::testing::ChildProcess child;
};

namespace {

// Starts the script in `mode`; the port it listens on once it is ready.
std::expected<std::pair<std::unique_ptr<Process>, std::uint16_t>, std::string> start_script(
    const TempDir& dir, std::vector<std::string> args) {
    const fs::path ready = dir.path() / "ready";
    // The system's Python (a version manager's shim on PATH would add seconds to every start).
    const bool system_python = fs::exists("/usr/bin/python3");
    // The script comes first, then the mode and its options, and last the log and ready paths that
    // every mode is given.
    args.insert(args.begin(), {system_python ? "/usr/bin/python3" : "python3", HARLUME_TEST_NET_SCRIPT});
    args.insert(args.end(), {"--log", (dir.path() / "log.jsonl").string(), "--ready", ready.string()});
    auto process = std::make_unique<Process>(args);
    if (!process->child.started()) return std::unexpected("python3 could not be started");
    // Polls in 20 ms steps; wait_exit also notices a script that died before it wrote the ready
    // file.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(ready)) {
        if (const auto status = process->child.wait_exit(20ms)) {
            return std::unexpected("the test server ended at start with status " + std::to_string(*status));
        }
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the test server did not start");
    }
    // The ready file holds the listening port as text; anything outside 1 to 65535 counts as a
    // failed start.
    const int port = std::atoi(read_file(ready).c_str());
    if (port <= 0 || port > 65535) return std::unexpected("the test server gave no port");
    return std::pair{std::move(process), static_cast<std::uint16_t>(port)};
}

}  // namespace

std::expected<Server, std::string> Server::start(ServerOptions options) {
    TempDir dir;
    const fs::path routes = dir.path() / "routes.json";
    // The script is told the routes path before the file exists; set_routes writes it right after
    // the start.
    std::vector<std::string> args = {"server", "--port", std::to_string(options.port), "--routes", routes.string()};
    if (options.certificate) {
        args.insert(args.end(), {"--cert", options.certificate->cert.string(), "--key",
                                 options.certificate->key.string()});
    }
    auto started = start_script(dir, std::move(args));
    if (!started) return std::unexpected(started.error());
    Server server(std::move(dir), std::move(started->first), started->second, options.certificate.has_value());
    server.set_routes(options.routes);
    return server;
}

Server::Server(TempDir dir, std::unique_ptr<Process> process, std::uint16_t port, bool tls)
    : dir_(std::move(dir)), process_(std::move(process)), port_(port), tls_(tls) {}

Server::Server(Server&&) noexcept = default;

Server::~Server() = default;

std::string Server::base_url(std::string_view host) const {
    const std::string scheme = tls_ ? "https" : "http";
    const bool own_port = (tls_ && port_ == 443) || (!tls_ && port_ == 80);
    return scheme + "://" + std::string(host) + (own_port ? "" : ":" + std::to_string(port_));
}

void Server::set_routes(const std::vector<Route>& routes) {
    Json json = Json::array();
    for (const auto& route : routes) json.push_back(route_json(route));
    const fs::path part = dir_.path() / "routes.json.part";
    if (!write_file(part, json.dump())) harness_failure("cannot write " + part.string());
    // Writing to a .part file first and then renaming it in the same folder means the script never
    // reads a half-written routes file.
    fs::rename(part, dir_.path() / "routes.json");
}

std::vector<Connection> Server::connections() const {
    std::vector<Connection> result;
    for (const auto& entry : log_entries(dir_.path() / "log.jsonl")) {
        // Entries without a positive connection id are ignored.
        const int id = entry.value("connection", 0);
        if (id <= 0) continue;
        // Ids start at 1 and index the vector at id - 1; it grows to the highest id seen, and ids
        // missing from the log stay default.
        if (result.size() < static_cast<std::size_t>(id)) result.resize(static_cast<std::size_t>(id));
        auto& connection = result[static_cast<std::size_t>(id - 1)];
        connection.id = id;
        // Taken again from every entry, so the latest count wins; later events also overwrite the
        // ending.
        connection.body_bytes_sent = entry.value("sent", std::uint64_t{0});
        const auto event = entry.value("event", std::string());
        using Ending = Connection::Ending;
        if (event == "request") {
            connection.request = Request{id, entry.value("method", ""), entry.value("target", ""),
                                         entry.value("version", ""), headers_of(entry),
                                         unbase64(entry.value("body_b64", ""))};
        } else if (event == "answered") {
            connection.ending = Ending::Answered;
        } else if (event == "cut") {
            connection.ending = Ending::Cut;
        } else if (event == "client_closed") {
            connection.ending = Ending::ClientClosed;
        } else if (event == "tls_failed") {
            connection.ending = Ending::TlsFailed;
        }
    }
    return result;
}

std::vector<Request> Server::requests() const {
    std::vector<Request> result;
    // Requests come in connection-id order; a connection with no logged request is skipped.
    for (auto& connection : connections()) {
        if (connection.request) result.push_back(std::move(*connection.request));
    }
    return result;
}

bool Server::wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                        std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rereads the whole log on each check; done is checked at least once, even with a zero
    // timeout.
    while (!done(connections())) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Answers the first header with a matching name; headers_named below answers every match, in
// order.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> Request::headers_named(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) values.push_back(value);
    }
    return values;
}

// Order: CA, certificate, trust, hosts, server. An early return destroys what was already made,
// and with it its mounts.
std::expected<Site, std::string> Site::start(const std::vector<std::string>& names, std::uint16_t port) {
    auto ca = TestCa::create();
    if (!ca) return std::unexpected(ca.error());
    auto certificate = ca->issue(names);
    if (!certificate) return std::unexpected(certificate.error());
    if (auto trusted = ca->trust(); !trusted) return std::unexpected(trusted.error());
    auto hosts = HostsFile::create(names);
    if (!hosts) return std::unexpected(hosts.error());
    auto server = Server::start({.port = port, .certificate = *certificate});
    if (!server) return std::unexpected(server.error());
    return Site{std::move(*ca), std::move(*certificate), std::move(*hosts), std::move(*server)};
}

// ---- proxy

std::expected<Proxy, std::string> Proxy::start() {
    TempDir dir;
    // Proxy mode takes no routes and logs each tunnel it opens.
    auto started = start_script(dir, {"proxy"});
    if (!started) return std::unexpected(started.error());
    return Proxy(std::move(dir), std::move(started->first), started->second);
}

Proxy::Proxy(TempDir dir, std::unique_ptr<Process> process, std::uint16_t port)
    : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}

Proxy::Proxy(Proxy&&) noexcept = default;

Proxy::~Proxy() = default;

std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Tunnel targets in log order; tunnel_headers below reads the same entries, so its lists line up
// with these targets by index.
std::vector<std::string> Proxy::tunnels() const {
    std::vector<std::string> targets;
    for (const auto& entry : log_entries(dir_.path() / "log.jsonl")) {
        if (entry.value("event", "") == "tunnel") targets.push_back(entry.value("target", ""));
    }
    return targets;
}

std::vector<HeaderList> Proxy::tunnel_headers() const {
    std::vector<HeaderList> result;
    for (const auto& entry : log_entries(dir_.path() / "log.jsonl")) {
        if (entry.value("event", "") == "tunnel") result.push_back(headers_of(entry));
    }
    return result;
}

}  // namespace testnet
