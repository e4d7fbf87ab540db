// Download of one signed 256 MiB archive from nginx over HTTPS on loopback: download_update (signature check
// included) against `curl -o <file on tmpfs>` (curl keeping the whole body too) and `curl -o /dev/null`, the three
// run in turns. Each run is a fresh process, timed from its start to its end; the peak resident memory of ours is
// reported against the archive's size.
//
//   bench_download [--pairs=N]    N timed rounds after one warm-up round (9 by default; 7 or more for figures)
//   bench_download --fetch URL CA SIGNATURE KEY VERSION    one download in this process (a run of the benchmark)
//
// nginx (the Debian package; scripts/bench installs it) runs with a private configuration and prefix in a temporary
// folder, with a self-signed certificate made by openssl that both clients trust through their CA setting.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bench/support/interleaved.h"
#include "net.h"
#include "tests/support/minisign_fixture.h"
#include "updates/engine/download.h"
#include "updates/engine/updater.h"

namespace {

using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;
namespace fs = std::filesystem;

constexpr std::size_t kArchiveSize = std::size_t{256} << 20;
constexpr std::string_view kVersion = "1.0.0";
std::string self_path;

// Starts a program; its process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// nginx serving one folder over HTTPS on 127.0.0.1, in the foreground as one process, ended with the handle.
class Nginx {
public:
    Nginx(const fs::path& prefix, const fs::path& root, const fs::path& certificate, const fs::path& key)
        : port_(free_port()) {
        fs::create_directories(prefix / "temp");
        const fs::path config = prefix / "nginx.conf";
        std::ofstream(config) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                              << "error_log " << (prefix / "error.log").string() << ";\n"
                              << "pid " << (prefix / "nginx.pid").string() << ";\n"
                              << "events { worker_connections 64; }\n"
                              << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                              << "  sendfile on;\n"
                              << "  client_body_temp_path " << (prefix / "temp").string() << ";\n"
                              << "  proxy_temp_path " << (prefix / "temp").string() << ";\n"
                              << "  fastcgi_temp_path " << (prefix / "temp").string() << ";\n"
                              << "  uwsgi_temp_path " << (prefix / "temp").string() << ";\n"
                              << "  scgi_temp_path " << (prefix / "temp").string() << ";\n"
                              << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
                              << "    server_name localhost;\n"
                              << "    ssl_certificate " << certificate.string() << ";\n"
                              << "    ssl_certificate_key " << key.string() << ";\n"
                              << "    root " << root.string() << ";\n  }\n}\n";
        pid_ = spawn({"nginx", "-p", prefix.string() + "/", "-c", config.string(), "-e",
                      (prefix / "error.log").string()},
                     false);
        if (pid_ < 0) throw std::runtime_error("nginx did not start (scripts/bench installs it)");
        for (int tries = 0; !accepts_connections(port_); ++tries) {
            const bool ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (ended || tries == 500) {
                if (!ended) {
                    ::kill(pid_, SIGTERM);
                    ::waitpid(pid_, nullptr, 0);
                }
                throw std::runtime_error("nginx does not listen; see " + (prefix / "error.log").string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
};

struct Fixture {
    testnet::TempDir folder;
    MinisignKeyPair keys;
    fs::path archive = folder.path() / "www" / "archive.tar.gz";
    fs::path certificate = folder.path() / "cert.pem";
    fs::path key = folder.path() / "key.pem";
    std::string signatures[2];  // legacy, pre-hashed
    std::unique_ptr<Nginx> server;
    std::string url;

    Fixture() {
        fs::create_directories(archive.parent_path());
        // Made by another process: a child's peak memory starts from this process's (posix_spawn shares it until
        // the exec), so this process never holds the archive.
        harlume::testing::run_checked({"sh", "-c", "head -c " + std::to_string(kArchiveSize) + " /dev/urandom > '" +
                                                       archive.string() + "'"});
        for (int prehashed = 0; prehashed < 2; ++prehashed) {
            signatures[prehashed] = harlume::testing::base64_encode(keys.sign_file(
                archive, folder.path() / (prehashed ? "prehashed.minisig" : "legacy.minisig"),
                prehashed ? SignatureAlgorithm::Prehashed : SignatureAlgorithm::Legacy, "version:1.0.0"));
        }
        harlume::testing::run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                       "-keyout", key.string(), "-out", certificate.string()});
        server = std::make_unique<Nginx>(folder.path() / "nginx", archive.parent_path(), certificate, key);
        url = "https://localhost:" + std::to_string(server->port()) + "/archive.tar.gz";
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Runs the program to its end: its time, and its peak resident memory in bytes into `peak`; nullopt when it failed.
std::optional<double> run_measured(const std::vector<std::string>& argv, long& peak) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, true);
    if (pid < 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = std::max(peak, usage.ru_maxrss * 1024L);
    return seconds;
}

// download_update against curl to a tmpfs file and to /dev/null, in turns. tmpfs_ratio is the goal's figure;
// ours_peak_per_archive is the largest peak resident memory of ours over the archive's size.
void BM_DownloadAgainstCurl(benchmark::State& state) {
    auto& f = fixture();
    const auto prehashed = state.range(0);
    const std::string tmpfs_file = "/dev/shm/bench-download-" + std::to_string(::getpid());
    long ours_peak = 0;
    long curl_peak = 0;
    const bench::Side ours{"ours", [&] {
                               return run_measured(
                                   {self_path, "--fetch", f.url, f.certificate.string(), f.signatures[prehashed],
                                    harlume::testing::base64_encode(f.keys.public_key_file()), std::string(kVersion)},
                                   ours_peak);
                           }};
    const bench::Side tmpfs{"tmpfs", [&] {
                                fs::remove(tmpfs_file);
                                return run_measured({"curl", "-sS", "--fail", "--cacert", f.certificate.string(), "-o",
                                                     tmpfs_file, f.url},
                                                    curl_peak);
                            }};
    const bench::Side null{"null", [&] {
                               return run_measured({"curl", "-sS", "--fail", "--cacert", f.certificate.string(), "-o",
                                                    "/dev/null", f.url},
                                                   curl_peak);
                           }};
    bench::compare(state, {ours, tmpfs, null});
    fs::remove(tmpfs_file);
    state.counters["ours_peak_per_archive"] = static_cast<double>(ours_peak) / kArchiveSize;
    state.counters["ours_peak_MiB"] = static_cast<double>(ours_peak) / (1 << 20);
}

BENCHMARK(BM_DownloadAgainstCurl)->ArgName("prehashed")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

int fetch(char** argv) {
    using namespace harlume::updates::engine;
    Update update;
    update.download_url = *url::Url::parse(argv[0]);
    const fs::path ca_file = argv[1];
    update.signature = argv[2];
    update.config.pubkey = argv[3];
    update.version = argv[4];
    update.no_proxy = true;
    update.configure_client = std::make_shared<const std::function<http::ClientBuilder(http::ClientBuilder)>>(
        [ca_file](http::ClientBuilder builder) {
            builder.ca_file(ca_file);
            return builder;
        });
    bool done = false;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto bytes = co_await download_update(update, nullptr, nullptr);
            done = bytes.has_value() && bytes->size() == kArchiveSize;
        },
        asio::detached);
    io.run();
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    self_path = fs::canonical("/proc/self/exe").string();
    if (argc == 7 && std::string_view(argv[1]) == "--fetch") return fetch(argv + 2);
    return bench::run_benchmarks(argc, argv);
}
