// Installing an update bundle from memory (unpack + exchange) against `tar -xzf` of the same archive to the same
// disk followed by `sync -f` (both durable): a 200 MiB bundle of 5,000 files, half of each file random and half
// text, as an application's files are, and a copy of this very program as the bundle's main program, which the
// install checks. The two run in turns; tar_ratio is the median of the install's time over tar's (goal: no more
// than 0.6).
//
//   bench_install [--pairs=N] [--bundle-mib=M] [--files=F]
//     N timed pairs after one warm-up pair (9 by default; 7 or more for figures), a bundle of M MiB (200) in F files
//     (5,000); `--pairs=1 --bundle-mib=1 --files=10` is the smoke run.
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
#include "quarn/executable.h"
#include "updates/engine/install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using harlume::updates::engine::install_macos_bundle;

struct Size {
    long files = 5000;
    std::size_t bytes = std::size_t{200} << 20;
};

Size& size() {
    static Size chosen;
    return chosen;
}

[[noreturn]] void give_up(const fs::path& root, const char* what) {
    std::fprintf(stderr, "bench_install: %s\n", what);
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
    std::exit(1);
}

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

// The archive, in a file and in memory, in a folder of its own under TMPDIR that goes when the program ends.
struct Workspace {
    fs::path root;
    fs::path archive_file;
    std::vector<std::uint8_t> archive;

    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "harlume-bench-install-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) give_up({}, "cannot make a temporary folder");
        root = pattern;
        const fs::path bundle = root / "stage" / "Harlume.app" / "Contents";
        // The main program the install looks for: this program's name under Contents/MacOS, a real program.
        const auto& running = quarn::current_executable_path();
        if (!running) give_up(root, "cannot find the running program");
        fs::create_directories(bundle / "MacOS");
        fs::copy_file(*running, bundle / "MacOS" / running->filename());
        std::mt19937_64 random(42);
        const std::string text = "<key>CFBundleIdentifier</key><string>com.harlume.desktop</string>\n";
        const std::size_t file_size = size().bytes / static_cast<std::size_t>(size().files);
        std::string data(file_size, '\0');
        for (long i = 0; i < size().files; ++i) {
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
        archive_file = root / "update.tar.gz";
        if (run({"tar", "-czf", archive_file.string(), "-C", (root / "stage").string(), "Harlume.app"}) != 0) {
            give_up(root, "tar failed");
        }
        fs::remove_all(root / "stage");
        std::ifstream in(archive_file, std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::setenv("TMPDIR", root.c_str(), 1);  // the install's temporary folders on the same disk
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const Workspace& workspace() {
    static const Workspace made;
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
                                  return bench::timed([&] {
                                      const auto installed = install_macos_bundle(bundle, dispatch, w.archive);
                                      if (!installed) {
                                          std::fprintf(stderr, "bench_install: %s\n",
                                                       installed.error().to_string().c_str());
                                      }
                                      return installed.has_value();
                                  });
                              }};
    const bench::Side tar{"tar", [&] {
                              fs::remove_all(target);
                              fs::create_directories(target);
                              return bench::timed([&] {
                                  return run({"tar", "-xzf", w.archive_file.string(), "-C", target.string()}) == 0 &&
                                         run({"sync", "-f", target.string()}) == 0;
                              });
                          }};
    bench::compare(state, {install, tar});
    fs::remove_all(bundle.parent_path());
    fs::remove_all(target);
}

BENCHMARK(BM_InstallAgainstTar)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    size().files = bench::take_number_flag(argc, argv, "--files=", size().files, 1);
    size().bytes = static_cast<std::size_t>(bench::take_number_flag(argc, argv, "--bundle-mib=", 200, 1)) << 20;
    return bench::run_benchmarks(argc, argv);
}
