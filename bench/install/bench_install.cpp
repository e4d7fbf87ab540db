// Installing an update bundle from memory (unpack + exchange) against `tar -xzf` of the same archive to the same
// disk: a 200 MiB bundle of 5,000 files, half of each file random and half text, as an application's files are.
// The two run in turns; tar_ratio is the median of the install's time over tar's (goal: no more than 1).
//
//   bench_install [--pairs=N]    N timed pairs after one warm-up pair (9 by default, at least 7)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/interleaved.h"
#include "updates/engine/install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using harlume::updates::engine::install_macos_bundle;

constexpr int kFiles = 5000;
constexpr std::size_t kBundleBytes = std::size_t{200} << 20;

struct Workspace {
    fs::path root;
    fs::path archive_file;
    std::vector<std::uint8_t> archive;
};

int run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Workspace& workspace() {
    static const Workspace made = [] {
        Workspace w;
        w.root = fs::temp_directory_path() / "harlume-bench-install";
        fs::remove_all(w.root);
        const fs::path bundle = w.root / "stage" / "Harlume.app" / "Contents";
        std::mt19937_64 random(42);
        const std::string text = "<key>CFBundleIdentifier</key><string>com.harlume.desktop</string>\n";
        const std::size_t file_size = kBundleBytes / kFiles;
        std::string data(file_size, '\0');
        for (int i = 0; i < kFiles; ++i) {
            const fs::path folder = bundle / "Resources" / ("group" + std::to_string(i % 50));
            fs::create_directories(folder);
            for (std::size_t j = 0; j < file_size / 2; j += 8) {
                const auto word = random();
                for (std::size_t k = 0; k < 8 && j + k < file_size / 2; ++k) {
                    data[j + k] = static_cast<char>(word >> (8 * k));
                }
            }
            for (std::size_t j = file_size / 2; j < file_size; ++j) data[j] = text[j % text.size()];
            std::ofstream(folder / ("file" + std::to_string(i)), std::ios::binary) << data;
        }
        w.archive_file = w.root / "update.tar.gz";
        if (run({"tar", "-czf", w.archive_file.string(), "-C", (w.root / "stage").string(), "Harlume.app"}) != 0) {
            std::fprintf(stderr, "tar failed\n");
            std::exit(1);
        }
        fs::remove_all(w.root / "stage");
        std::ifstream in(w.archive_file, std::ios::binary);
        w.archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::setenv("TMPDIR", w.root.c_str(), 1);  // the install's temporary folders on the same disk
        return w;
    }();
    return made;
}

// The install against tar, in turns; each side starts from an empty target, made before its clock starts.
void BM_InstallAgainstTar(benchmark::State& state) {
    const auto& w = workspace();
    const fs::path bundle = w.root / "Applications" / "Harlume.app";
    const fs::path target = w.root / "tar";
    const harlume::updates::engine::MainThreadDispatch dispatch = [](std::function<void()> task) -> quarn::Result<> {
        task();
        return {};
    };
    const bench::Side install{"install", [&] {
                                  fs::remove_all(bundle);
                                  fs::create_directories(bundle / "Contents");
                                  return bench::timed(
                                      [&] { return install_macos_bundle(bundle, dispatch, w.archive).has_value(); });
                              }};
    const bench::Side tar{"tar", [&] {
                              fs::remove_all(target);
                              fs::create_directories(target);
                              return bench::timed([&] {
                                  return run({"tar", "-xzf", w.archive_file.string(), "-C", target.string()}) == 0;
                              });
                          }};
    bench::compare(state, {install, tar});
    fs::remove_all(bundle.parent_path());
    fs::remove_all(target);
}

BENCHMARK(BM_InstallAgainstTar)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = bench::run_benchmarks(argc, argv);
    std::error_code ignored;
    fs::remove_all(workspace().root, ignored);
    return status;
}
