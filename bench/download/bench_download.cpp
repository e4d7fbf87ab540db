// Download of one signed 256 MiB archive from a local HTTPS server: download_update (signature check included)
// against `curl -o /dev/null` of the same address, side by side in one run. Each round is a fresh process, timed
// from its start to its end, with its peak resident memory (the largest of the rounds) as a counter.
//
//   bench_download                    the benchmark (starts the server itself)
//   bench_download --fetch URL CA SIGNATURE KEY VERSION    one download in this process (a round of the benchmark)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "net.h"
#include "tests/support/minisign_fixture.h"
#include "updates/engine/download.h"
#include "updates/engine/updater.h"

namespace {

using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;

constexpr std::size_t kArchiveSize = std::size_t{256} << 20;
constexpr std::string_view kVersion = "1.0.0";
std::string self_path;

struct Fixture {
    testnet::TempDir folder;
    MinisignKeyPair keys;
    std::filesystem::path archive = folder.path() / "archive.tar.gz";
    std::string signature;
    std::filesystem::path ca_file;
    std::unique_ptr<testnet::Server> server;
    std::string url;

    Fixture() {
        // Made by another process: a child's peak memory starts from this process's (posix_spawn shares it until
        // the exec), so this process never holds the archive.
        harlume::testing::run_checked({"sh", "-c", "head -c " + std::to_string(kArchiveSize) + " /dev/urandom > '" +
                                                       archive.string() + "'"});
        signature = harlume::testing::base64_encode(keys.sign_file(
            archive, folder.path() / "archive.minisig", SignatureAlgorithm::Prehashed, "version:1.0.0"));
        auto ca = testnet::TestCa::create();
        if (!ca) throw std::runtime_error(ca.error());
        auto certificate = ca->issue({"localhost"});
        if (!certificate) throw std::runtime_error(certificate.error());
        ca_file = folder.path() / "ca.pem";
        std::filesystem::copy_file(ca->ca_file(), ca_file);
        auto started = testnet::Server::start(
            {.certificate = *certificate,
             .routes = {{.path = "/archive.tar.gz", .body_file = archive, .chunk_size = 1 << 20}}});
        if (!started) throw std::runtime_error(started.error());
        server = std::make_unique<testnet::Server>(std::move(*started));
        url = server->base_url() + "/archive.tar.gz";
        ca_.emplace(std::move(*ca));
    }

    std::optional<testnet::TestCa> ca_;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Runs the program to its end; its peak resident memory in bytes, or -1 when it failed.
long run_measured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss * 1024L;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
    long peak = 0;
    for (auto _ : state) {
        const long rss = run_measured(argv);
        if (rss < 0) {
            state.SkipWithError((argv[0] + " failed").c_str());
            break;
        }
        peak = std::max(peak, rss);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_archive"] = static_cast<double>(peak) / kArchiveSize;
}

void BM_DownloadUpdate(benchmark::State& state) {
    auto& f = fixture();
    measure(state, {self_path, "--fetch", f.url, f.ca_file.string(), f.signature,
                    harlume::testing::base64_encode(f.keys.public_key_file()), std::string(kVersion)});
}

void BM_CurlToDevNull(benchmark::State& state) {
    auto& f = fixture();
    measure(state, {"curl", "-sS", "--fail", "--cacert", f.ca_file.string(), "-o", "/dev/null", f.url});
}

// curl keeping the body in memory too (a file on tmpfs): the first touch of every page of a 256 MiB buffer is part of
// any download that holds the whole archive, and it is not cheap on every machine.
void BM_CurlToTmpfs(benchmark::State& state) {
    auto& f = fixture();
    const auto target = "/dev/shm/bench-download-" + std::to_string(::getpid());
    measure(state, {"curl", "-sS", "--fail", "--cacert", f.ca_file.string(), "-o", target, f.url});
    std::filesystem::remove(target);
}

BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlToTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int fetch(char** argv) {
    using namespace harlume::updates::engine;
    Update update;
    update.download_url = *url::Url::parse(argv[0]);
    const std::filesystem::path ca_file = argv[1];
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
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 7 && std::string_view(argv[1]) == "--fetch") return fetch(argv + 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
