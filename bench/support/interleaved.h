// Side-by-side timing that a busy machine cannot tilt: the sides of a comparison run in turns (A B A B ...), one
// untimed warm-up round first, and each round gives one ratio per peer (the first side's time over the peer's). The
// median ratio and its spread are what a comparison reports; load that comes and goes hits both sides of a round.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// One side: runs once and answers the seconds to count (its own set-up left out), or nullopt when it failed.
struct Side {
    std::string name;
    std::function<std::optional<double>()> run;
};

// Times `work` from its start to its end; nullopt when it answers false.
inline std::optional<double> timed(const std::function<bool()>& work) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The number of timed rounds: --pairs=N on the command line (taken out of argv), else 9. Figures want 7 or more;
// --pairs=1 is the smoke run that shows a benchmark still works.
inline int& rounds() {
    static int value = 9;
    return value;
}

// Takes every --name=N (flag "--name=") out of argv and answers the last N, at least `at_least`; `otherwise` when
// the flag is absent.
inline long take_number_flag(int& argc, char** argv, std::string_view flag, long otherwise, long at_least) {
    long value = otherwise;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(flag)) {
            value = std::max(at_least, std::atol(argv[i] + flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return value;
}

inline void take_rounds_flag(int& argc, char** argv) {
    rounds() = static_cast<int>(take_number_flag(argc, argv, "--pairs=", rounds(), 1));
}

inline double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The counters name_ratio (the median of ours[r] / theirs[r] over the rounds r), name_min and name_max.
inline void report_ratio(benchmark::State& state, const std::string& name, const std::vector<double>& ours,
                         const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < std::min(ours.size(), theirs.size()); ++r) ratios.push_back(ours[r] / theirs[r]);
    if (ratios.empty()) return;
    const auto [low, high] = std::ranges::minmax(ratios);
    state.counters[name + "_ratio"] = median(ratios);
    state.counters[name + "_min"] = low;
    state.counters[name + "_max"] = high;
}

// Runs `sides` in turns and reports, for each peer P (every side after the first), the counters P_ratio (median),
// P_min and P_max, and for every side S its median seconds as S_s; load1 is the one-minute load average at the end.
// One benchmark iteration holds the whole comparison.
inline void compare(benchmark::State& state, const std::vector<Side>& sides) {
    std::vector<std::vector<double>> seconds(sides.size());
    for (auto _ : state) {
        for (int round = 0; round <= rounds(); ++round) {
            for (std::size_t i = 0; i < sides.size(); ++i) {
                const auto taken = sides[i].run();
                if (!taken) {
                    state.SkipWithError((sides[i].name + " failed").c_str());
                    return;
                }
                if (round > 0) seconds[i].push_back(*taken);  // round 0 warms up
            }
        }
    }
    for (std::size_t peer = 1; peer < sides.size(); ++peer) {
        report_ratio(state, sides[peer].name, seconds[0], seconds[peer]);
    }
    for (std::size_t i = 0; i < sides.size(); ++i) state.counters[sides[i].name + "_s"] = median(seconds[i]);
    state.counters["pairs"] = static_cast<double>(seconds[0].size());
    state.counters["load1"] = load_average();
}

// A side-by-side benchmark's main program: --pairs=N, then Google Benchmark's own flags and run.
inline int run_benchmarks(int argc, char** argv) {
    take_rounds_flag(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
