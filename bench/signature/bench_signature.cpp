// Verification of one 256 MiB archive in memory, against `minisign -Vm` of the same file, for legacy and
// pre-hashed signatures, the two run in turns. The tool's figure includes its process start and its reading of the
// file (from the page cache after the warm-up); ours starts from the bytes in memory, as the update has them.
//
//   bench_signature [--pairs=N] [--archive-mib=M]
//     N timed pairs after one warm-up pair (9 by default; 7 or more for figures), an archive of M MiB (256);
//     `--pairs=1 --archive-mib=1` is the smoke run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <cstring>
#include <exception>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/support/interleaved.h"
#include "tests/support/minisign_fixture.h"
#include "updates/engine/signature.h"

namespace {

using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;

std::size_t& archive_size() {
    static std::size_t bytes = std::size_t{256} << 20;
    return bytes;
}

struct Fixture {
    MinisignKeyPair keys;
    std::filesystem::path archive_path;
    std::vector<std::uint8_t> archive;
    std::filesystem::path signature_paths[2];
    std::string signatures[2];
    std::string public_key = harlume::testing::base64_encode(keys.public_key_file());

    Fixture() {
        archive_path = std::filesystem::temp_directory_path() / ("bench-archive-" + std::to_string(::getpid()));
        archive.resize(archive_size());
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
            const auto value = random();
            std::memcpy(archive.data() + i, &value, 8);
        }
        harlume::testing::write_file(
            archive_path, {reinterpret_cast<const char*>(archive.data()), archive.size()});
        for (int prehashed = 0; prehashed < 2; ++prehashed) {
            signature_paths[prehashed] = archive_path.string() + (prehashed ? ".prehashed.minisig" : ".legacy.minisig");
            signatures[prehashed] = harlume::testing::base64_encode(keys.sign_file(
                archive_path, signature_paths[prehashed],
                prehashed ? SignatureAlgorithm::Prehashed : SignatureAlgorithm::Legacy, "version:1.0.0"));
        }
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove(archive_path, ignored);
        for (const auto& path : signature_paths) std::filesystem::remove(path, ignored);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Ours against the tool, in turns; ratios below 1 mean ours is faster.
void BM_VerifyAgainstMinisign(benchmark::State& state) {
    auto& f = fixture();
    const auto prehashed = state.range(0);
    const bench::Side ours{"ours", [&] {
                               return bench::timed([&] {
                                   return harlume::updates::engine::verify_signature(
                                              {.public_key = f.public_key,
                                               .signature = f.signatures[prehashed],
                                               .announced_version = "1.0.0"},
                                              f.archive)
                                       .has_value();
                               });
                           }};
    const bench::Side tool{"minisign", [&] {
                               return bench::timed([&] {
                                   try {
                                       harlume::testing::run_checked(
                                           {"minisign", "-V", "-q", "-p", f.keys.public_key_path().string(), "-x",
                                            f.signature_paths[prehashed].string(), "-m", f.archive_path.string()});
                                       return true;
                                   } catch (const std::exception&) {
                                       return false;
                                   }
                               });
                           }};
    bench::compare(state, {ours, tool});
}

BENCHMARK(BM_VerifyAgainstMinisign)->ArgName("prehashed")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    archive_size() = static_cast<std::size_t>(bench::take_number_flag(argc, argv, "--archive-mib=", 256, 1)) << 20;
    return bench::run_benchmarks(argc, argv);
}
