// Installing an update bundle from memory (unpack + exchange) against `tar -xzf` of the same archive to the same
// disk: a 200 MiB bundle of 5,000 files, half of each file random and half text, as an application's files are.
// The last line gives the ratio of the two median times (goal: no more than 1).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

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

void BM_InstallFromMemory(benchmark::State& state) {
    const auto& w = workspace();
    const fs::path bundle = w.root / "Applications" / "Harlume.app";
    const harlume::updates::engine::MainThreadDispatch dispatch = [](std::function<void()> task) -> quarn::Result<> {
        task();
        return {};
    };
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(bundle);
        fs::create_directories(bundle / "Contents");
        state.ResumeTiming();
        if (!install_macos_bundle(bundle, dispatch, w.archive)) state.SkipWithError("install failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
    fs::remove_all(bundle.parent_path());
}

void BM_TarExtract(benchmark::State& state) {
    const auto& w = workspace();
    const fs::path target = w.root / "tar";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        fs::create_directories(target);
        state.ResumeTiming();
        if (run({"tar", "-xzf", w.archive_file.string(), "-C", target.string()}) != 0) {
            state.SkipWithError("tar failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
    fs::remove_all(target);
}

BENCHMARK(BM_InstallFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

// The console report, then the ratio of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (medians_.count("BM_InstallFromMemory") && medians_.count("BM_TarExtract")) {
            std::printf("install / tar -xzf (median real time): %.2f\n",
                        medians_["BM_InstallFromMemory"] / medians_["BM_TarExtract"]);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(workspace().root, ignored);
}
