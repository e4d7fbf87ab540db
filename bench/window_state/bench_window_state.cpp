// Saving and loading a window-state file that holds many labels besides "main" (windows of other versions, or a
// file someone filled): both must stay linear in the file.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "quarn/facilities/window_state.h"

namespace {

using quarn::window_state::WindowState;
using quarn::window_state::WindowStates;

// Returns count + 1 entries: "main" plus count labels with distinct numbered suffixes.
WindowStates with_foreign_labels(std::int64_t count) {
    WindowStates states{{"main", WindowState{1280, 820, 40, 30, 40, 30, false, true, true, false}}};
    for (std::int64_t i = 0; i < count; ++i) {
        states.emplace("foreign-window-" + std::to_string(i),
                       WindowState{640, 480, 10, 10, 0, 0, false, true, true, false});
    }
    return states;
}

// Owns a fresh temporary directory for one benchmark and removes it with all its contents on
// destruction, ignoring errors. Copying is deleted so the directory is removed only once.
class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harlume-bench-XXXXXX").string();
        // mkdtemp replaces the trailing Xs in the buffer in place, which is why the pattern is a
        // writable std::string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    [[nodiscard]] std::filesystem::path file() const { return path_ / ".window-state.json"; }

private:
    std::filesystem::path path_;
};

// The exit's save: text, write, sync and rename.
void BM_SaveForeignLabels(benchmark::State& state) {
    // Built before the loop, so only saving is timed. Every iteration overwrites the same file.
    const auto states = with_foreign_labels(state.range(0));
    Folder folder;
    for (auto _ : state) {
        if (!quarn::window_state::save(folder.file(), states)) state.SkipWithError("save failed");
    }
    // Passes the label count as N so that Complexity() can fit the growth of the timings against
    // it.
    state.SetComplexityN(state.range(0));
    // The size of the last file written, to show how the bytes grow with N.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder.file()));
}

// The start's load of the same file.
void BM_LoadForeignLabels(benchmark::State& state) {
    const auto states = with_foreign_labels(state.range(0));
    Folder folder;
    // Written once, untimed. The load below must then find all count + 1 entries.
    if (!quarn::window_state::save(folder.file(), states)) state.SkipWithError("save failed");
    for (auto _ : state) {
        auto loaded = quarn::window_state::load(folder.file());
        if (loaded.size() != states.size()) state.SkipWithError("the file did not load whole");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetComplexityN(state.range(0));
}

// Three sizes from 10,000 to 100,000 labels give Complexity() enough points to show whether time
// grows linearly.
BENCHMARK(BM_SaveForeignLabels)->Arg(10'000)->Arg(40'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_LoadForeignLabels)->Arg(10'000)->Arg(40'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
