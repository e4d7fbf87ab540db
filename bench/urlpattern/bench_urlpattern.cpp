// Cost of one test() of the app-origin pattern the product compiles from "https://app.harlume.com/*".
// Run in Release: bench_urlpattern [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "base/url/url.h"
#include "base/urlpattern/urlpattern.h"

namespace {

// As the product compiles a remote pattern: search and hash "*" when missing or empty, pathname "*" when
// missing, empty or "/".
urlpattern::UrlPattern compile_remote_pattern(std::string_view text) {
    // Compiles the way RemotePattern::compile does, but aborts on any failure, because a benchmark
    // has no error to report.
    auto init = urlpattern::parse_constructor_string(text);
    if (!init) std::abort();
    // Walks pointers to both optional fields, so search and hash get the same "*" default.
    for (auto* component : {&init->search, &init->hash}) {
        if (!*component || (*component)->empty()) component->emplace("*");
    }
    // A pathname that is absent, empty or exactly "/" becomes "*", so any path on the origin
    // matches.
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname.emplace("*");
    auto pattern = urlpattern::UrlPattern::create(*init);
    if (!pattern) std::abort();
    return *pattern;
}

constexpr std::string_view kMatching = "https://app.harlume.com/projects/4821/boards/17?view=kanban#card-9";
// The expected host appears as a prefix of a longer host. This page must not match.
constexpr std::string_view kOtherHost = "https://app.harlume.com.evil.com/projects/4821/boards/17?view=kanban";
// Differs from the matching page only by an explicit port. This page must not match either.
constexpr std::string_view kOtherPort = "https://app.harlume.com:8443/projects/4821/boards/17?view=kanban";

void test_parsed(benchmark::State& state, std::string_view page) {
    const auto pattern = compile_remote_pattern("https://app.harlume.com/*");
    const auto url = url::Url::parse(page);
    if (!url) std::abort();
    // Only kMatching is expected to match. Every iteration checks the answer, so a wrong match
    // aborts the run rather than timing a wrong result.
    const bool expected = page == kMatching;
    for (auto _ : state) {
        const bool matched = pattern.test(*url);
        if (matched != expected) std::abort();
        benchmark::DoNotOptimize(matched);
    }
}

void BM_TestParsedUrlMatching(benchmark::State& state) { test_parsed(state, kMatching); }
void BM_TestParsedUrlOtherHost(benchmark::State& state) { test_parsed(state, kOtherHost); }
void BM_TestParsedUrlOtherPort(benchmark::State& state) { test_parsed(state, kOtherPort); }

void test_string(benchmark::State& state, std::string_view page) {
    const auto pattern = compile_remote_pattern("https://app.harlume.com/*");
    const bool expected = page == kMatching;
    for (auto _ : state) {
        // The string overload parses the page on every call and answers an optional. An empty
        // answer aborts just like a wrong one.
        const auto matched = pattern.test(page);
        if (!matched || *matched != expected) std::abort();
        benchmark::DoNotOptimize(matched);
    }
}

void BM_TestStringMatching(benchmark::State& state) { test_string(state, kMatching); }
void BM_TestStringOtherHost(benchmark::State& state) { test_string(state, kOtherHost); }

// Reference points: the URL parse alone, and a pattern whose pathname needs the regex engine.
void BM_ParseUrlOnly(benchmark::State& state) {
    // Times the parse alone, a reference for the cost of the parsing that the string overload
    // adds.
    for (auto _ : state) {
        auto url = url::Url::parse(kMatching);
        benchmark::DoNotOptimize(url);
    }
}

void BM_TestParsedUrlRegexpGroup(benchmark::State& state) {
    // The :id(\d+) group forces the regex path. The check before the loop makes sure kMatching
    // really matches it, so the timing is of a successful test.
    const auto pattern = compile_remote_pattern("https://app.harlume.com/projects/:id(\\d+)/*");
    const auto url = url::Url::parse(kMatching);
    if (!url || !pattern.test(*url)) std::abort();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern.test(*url));
    }
}

void BM_Compile(benchmark::State& state) {
    // Times the whole compilation, including the defaults applied to search, hash and pathname.
    for (auto _ : state) {
        auto pattern = compile_remote_pattern("https://app.harlume.com/*");
        benchmark::DoNotOptimize(pattern);
    }
}

}  // namespace

// Registered after the anonymous namespace closes; the functions are still visible in this
// translation unit.
BENCHMARK(BM_TestParsedUrlMatching);
BENCHMARK(BM_TestParsedUrlOtherHost);
BENCHMARK(BM_TestParsedUrlOtherPort);
BENCHMARK(BM_TestStringMatching);
BENCHMARK(BM_TestStringOtherHost);
BENCHMARK(BM_ParseUrlOnly);
BENCHMARK(BM_TestParsedUrlRegexpGroup);
BENCHMARK(BM_Compile);
