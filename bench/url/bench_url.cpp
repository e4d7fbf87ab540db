// Parse throughput of the URLs the product handles. Run in Release: bench_url [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "base/url/url.h"

namespace {

// Absolute inputs for the parse benchmarks. The two adjacent literals in the sixth entry join into
// one string, so the array holds 20 entries. They cover several schemes, an IPv6 host with a port,
// percent escapes, template braces and a host with a non-ASCII character.
constexpr std::string_view kAbsolute[] = {
    "https://app.harlume.com/dashboard/inbox?tab=unread#top",
    "https://app.harlume.com/",
    "https://app.harlume.com/settings/notifications",
    "https://app.harlume.com/projects/4821/boards/17?view=kanban&filter=assignee%3Ame",
    "https://app.harlume.com/share/{{token}}?ref={{source}}",
    "https://accounts.google.com/o/oauth2/v2/auth?client_id=1234.apps.googleusercontent.com&redirect_uri="
    "harlume%3A%2F%2Fauth&response_type=code&scope=openid%20email&state=af0ifjsldkj",
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=6731de76&response_type=code",
    "https://github.com/login/oauth/authorize?client_id=Iv1.8a61f9b3a7aba766&scope=read:user",
    "https://appleid.apple.com/auth/authorize?response_mode=form_post&client_id=com.harlume.desktop",
    "https://updates.harlume.com/desktop/linux/x86_64/0.3.2/latest.json",
    "https://cdn.harlume.com/assets/app-5f3c1a.js",
    "wss://realtime.harlume.com/socket?vsn=2.0.0",
    "harlume://auth/callback?code=4/0AX4XfWh&state=af0ifjsldkj",
    "https://bücher.example/katalog?seite=2",
    "https://xn--bcher-kva.example/",
    "http://[2001:db8::1]:8080/status",
    "http://127.0.0.1:4173/__harlume/dev",
    "file:///usr/share/harlume/resources/index.html",
    "about:blank",
    "mailto:support@harlume.com?subject=Hello",
};

// Relative inputs, each resolved against the base in BM_ParseRelative: an absolute path, a parent
// step, a query alone, a fragment alone, a relative path and a scheme-relative address.
constexpr std::string_view kRelative[] = {
    "/dashboard/inbox?tab=unread#top", "../settings", "?tab=all", "#section-2", "assets/logo.svg",
    "//cdn.harlume.com/x.js",
};

void BM_ParseAbsolute(benchmark::State& state) {
    // Sums the input lengths over every iteration. SetBytesProcessed then turns the total into
    // throughput per second.
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (std::string_view input : kAbsolute) {
            auto u = url::Url::parse(input);
            // Keeps the parse result alive so the optimizer cannot drop the call being measured.
            benchmark::DoNotOptimize(u);
            bytes += static_cast<std::int64_t>(input.size());
        }
    }
    state.SetBytesProcessed(bytes);
    // Each iteration parses every entry, so items are iterations times 20. For example, 1000
    // iterations give 20000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kAbsolute)));
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseAsciiOnly(benchmark::State& state) {
    std::int64_t bytes = 0;
    std::int64_t items = 0;
    for (auto _ : state) {
        for (std::string_view input : kAbsolute) {
            // Skips the one entry with a non-ASCII character, leaving 19 parses per iteration.
            // That is why items are counted by hand here and not derived from the array size.
            if (input.find("ü") != std::string_view::npos) continue;
            auto u = url::Url::parse(input);
            benchmark::DoNotOptimize(u);
            bytes += static_cast<std::int64_t>(input.size());
            ++items;
        }
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_ParseAsciiOnly);

void BM_ParseRelative(benchmark::State& state) {
    // The base is parsed once, outside the timed loop, so only the relative parses are timed.
    const auto base = url::Url::parse("https://app.harlume.com/dashboard/inbox?tab=unread#top");
    if (!base) {
        state.SkipWithError("base did not parse");
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (std::string_view input : kRelative) {
            // Resolves each relative input against the parsed base, reached by a pointer to the
            // value inside the optional.
            auto u = url::Url::parse(input, &*base);
            benchmark::DoNotOptimize(u);
            bytes += static_cast<std::int64_t>(input.size());
        }
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kRelative)));
}
BENCHMARK(BM_ParseRelative);

void BM_Href(benchmark::State& state) {
    // Parses once before timing, so the loop measures serialization back to text alone.
    const auto u = url::Url::parse(kAbsolute[0]);
    if (!u) {
        state.SkipWithError("did not parse");
        return;
    }
    for (auto _ : state) {
        auto href = u->href();
        benchmark::DoNotOptimize(href);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Href);

}  // namespace
