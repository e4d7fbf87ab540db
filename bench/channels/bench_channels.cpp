// The next page in a web view whose page made many channel objects, against the next page after a page that made
// none: the extension's clean-up of a page's channels when its document goes must stay linear, so that 300,000 of
// them cost the next page well under a second. The two sides run in turns (bench/support/interleaved.h).
//
//   xvfb-run -a build/bench/channels/bench_channels [--pairs=N]
//
// Each run opens a fresh web view on a web context that loads this build's web process extension (the bridge), shows
// a page of a foreign site that makes the channels (not timed), then times the next page of the product's site from
// the load request to the page answering a script. Counters per channel count: none_ratio (after the channels over
// after none), channels_s and none_s (median seconds of each side) and extra_s (the difference of those medians).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "bench/support/interleaved.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 300s;  // a run that takes longer has failed

// Turns the loop until `done` holds; false when `limit` passed first.
template <class Done>
bool pump_until(Done done, std::chrono::steady_clock::duration limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

struct Evaluation {
    bool done = false;
    std::optional<std::string> json;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    auto& evaluation = *static_cast<Evaluation*>(data);
    evaluation.done = true;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value == nullptr) return;
    gchar* json = jsc_value_to_json(value, 0);
    if (json != nullptr) evaluation.json = json;
    g_free(json);
    g_object_unref(value);
}

// The script's value as JSON text; nullopt when it failed.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
    Evaluation evaluation;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
                                        &evaluation);
    if (!pump_until([&] { return evaluation.done; })) return std::nullopt;
    return evaluation.json;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
}

// Shows `html` as the page at `address` and waits until it has loaded and answers a script.
bool show(WebKitWebView* view, const char* html, const char* address) {
    bool finished = false;
    const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &finished);
    webkit_web_view_load_html(view, html, address);
    const bool loaded = pump_until([&] { return finished; });
    g_signal_handler_disconnect(view, handler);
    return loaded && evaluate(view, "document.readyState") == "\"complete\"";
}

WebKitWebContext* web_context() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        auto* made = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_set_web_extensions_directory(made, BENCH_WEB_EXTENSION_DIR);
        webkit_web_context_set_web_extensions_initialization_user_data(made, g_variant_new_string("bench-key"));
        return made;
    }();
    return context;
}

// One run: a fresh view, a foreign page that makes `channels` channels, then the timed next page.
std::optional<double> next_page_after(long channels) {
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context()));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    std::optional<double> seconds;
    const std::string make = "(() => { const Channel = window.__QUARN_INTERNALS__.Channel; let made = 0; "
                             "for (; made < " +
                             std::to_string(channels) + "; made++) new Channel(); return made; })()";
    if (show(view, "<!doctype html><title>foreign</title>", "https://evil.example/channels") &&
        evaluate(view, make) == std::to_string(channels)) {
        seconds = bench::timed(
            [&] { return show(view, "<!doctype html><title>next</title>", "https://app.harlume.com/next"); });
    }
    gtk_widget_destroy(window);
    return seconds;
}

void BM_NextPageAfterChannels(benchmark::State& state) {
    const long channels = state.range(0);
    bench::compare(state, {{"channels", [&] { return next_page_after(channels); }},
                           {"none", [] { return next_page_after(0); }}});
    if (state.counters.contains("channels_s") && state.counters.contains("none_s")) {
        state.counters["extra_s"] = state.counters["channels_s"] - state.counters["none_s"];
    }
}

BENCHMARK(BM_NextPageAfterChannels)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(300'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fprintf(stderr, "bench_channels needs a display: run it under xvfb-run -a\n");
        return 1;
    }
    return bench::run_benchmarks(argc, argv);
}
