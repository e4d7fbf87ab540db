/*
 * Runs the real program inside the test process and drives it from its own GTK loop. A per-process
 * identifier, and HOME and XDG variables pointing into a temporary directory, keep each run apart
 * from other tests. run_program hands every run event to the shell's handler. On Ready it queues
 * the test's steps as an idle callback that ends in exit(0), next to a watchdog that ends in
 * exit(3). The remaining helpers find the main window's web view and poll page scripts through
 * evaluate while pump_until turns the loop.
 */
#include "program_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "config/context.h"
#include "gtk_test_support.h"
#include "lib.h"
#include "shell/main_window.h"

namespace harlume::gui_testing {

using quarn::gtk::testing::evaluate;
using quarn::gtk::testing::pump_until;
using quarn::gtk::testing::web_view_of;

const config::ProductSettings& test_settings() {
    // Built once per process: with pid 4242 the identifier gets ".gui-test-4242" appended, and
    // every call returns the same object.
    static const config::ProductSettings settings = [] {
        auto copy = config::product();
        copy.identifier += ".gui-test-" + std::to_string(::getpid());
        return copy;
    }();
    return settings;
}

PrivateHome::PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harlume-gui-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; without the directory nothing else can run, so the
    // process aborts.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                    std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_RUNTIME_DIR", "run"}}) {
        std::filesystem::create_directories(path_ / sub);
        // owner_all replaces the mode with 0700, as the XDG spec requires of XDG_RUNTIME_DIR.
        std::filesystem::permissions(path_ / sub, std::filesystem::perms::owner_all);
        ::setenv(name, (path_ / sub).c_str(), 1);
    }
    ::setenv("HOME", path_.c_str(), 1);
}

PrivateHome::~PrivateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

struct Drive {
    // A heap bundle handed to the idle callback. The source's destroy notify deletes it once the
    // callback returns G_SOURCE_REMOVE.
    quarn::AppHandle app;
    std::function<void(const quarn::AppHandle&)> steps;
};

}  // namespace

int run_program(const config::AssetTable& assets, const std::function<void(const quarn::AppHandle&)>& drive,
                std::chrono::seconds watchdog) {
    auto builder = make_builder(false);
    auto app = builder.build(config::build_app_context(assets, test_settings()));
    if (!app) {
        ADD_FAILURE() << "the program could not be built: " << app.error().message;
        return -1;
    }
    bool watchdog_fired = false;
    guint watchdog_source = 0;
    const int code = app->run_return([&](const quarn::AppHandle& handle, const quarn::RunEvent& event) {
        // Every event goes to the shell's handler first, so the program behaves as it does in
        // harlume::run. Only Ready starts the drive and the watchdog.
        shell::on_run_event(handle, event);
        if (!std::holds_alternative<quarn::RunEventReady>(event)) return;
        // The setup hook runs right after Ready, in the same dispatch: an idle step runs once it has.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                auto* step = static_cast<Drive*>(data);
                step->steps(step->app);
                step->app.exit(0);
                return G_SOURCE_REMOVE;
            },
            new Drive{handle, drive}, [](gpointer data) { delete static_cast<Drive*>(data); });
        struct Watchdog {
            quarn::AppHandle app;
            bool* fired;
        };
        watchdog_source = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(watchdog.count()),
            [](gpointer data) -> gboolean {
                auto* dog = static_cast<Watchdog*>(data);
                *dog->fired = true;
                ADD_FAILURE() << "the program did not finish in time";
                dog->app.exit(3);
                return G_SOURCE_REMOVE;
            },
            new Watchdog{handle, &watchdog_fired}, [](gpointer data) { delete static_cast<Watchdog*>(data); });
    });
    // The Watchdog's flag points into this frame. If the watchdog has fired, its source is already
    // gone and removing it again would warn. Otherwise it is removed here so it cannot fire after
    // this frame is gone. A zero id means Ready never came.
    if (watchdog_source != 0 && !watchdog_fired) g_source_remove(watchdog_source);
    return code;
}

namespace {

// The tray icon's fallback window carries the same title; the main window is the one that holds a web view.
[[nodiscard]] WebKitWebView* main_view() {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    // The loop stops at the first window with the title for which web_view_of gives a view; a
    // window where it gives null leaves found null, and the search goes on.
    for (GList* entry = toplevels; entry != nullptr && found == nullptr; entry = entry->next) {
        auto* window = static_cast<GtkWindow*>(entry->data);
        const gchar* title = gtk_window_get_title(window);
        if (title != nullptr && shell::MAIN_WINDOW_TITLE == title) found = web_view_of(window);
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace

WebKitWebView* main_view_at(const std::string& address, std::chrono::milliseconds timeout) {
    WebKitWebView* view = nullptr;
    const bool found = pump_until(
        [&] {
            view = main_view();
            // The view is looked up again on each poll. A view that is still loading does not
            // count, even when its URI already matches.
            if (view == nullptr || webkit_web_view_is_loading(view) != FALSE) return false;
            const gchar* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && address == uri;
        },
        timeout);
    if (!found) {
        const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        ADD_FAILURE() << "the main window is not at " << address << ": "
                      << (view == nullptr ? std::string("no main window")
                                          : std::string(uri != nullptr ? uri : "(none)") +
                                                (webkit_web_view_is_loading(view) != FALSE ? " (loading)" : ""));
    }
    return found ? view : nullptr;
}

bool wait_for_script(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds timeout) {
    // Wrapping the condition as !!(…) turns any truthy value into true. A failed evaluation never
    // reads "true", so polling continues.
    return pump_until([&] { return evaluate(view, "!!(" + condition + ")") == "true"; }, timeout);
}

Settled settle(WebKitWebView* view, const std::string& promise_expression, std::chrono::milliseconds timeout) {
    static int next_slot = 0;
    // Each call gets a fresh global (__harlumeTestSlot0, then 1, and so on), so a promise that
    // settles late cannot write into a later call's slot.
    const std::string slot = "window.__harlumeTestSlot" + std::to_string(next_slot++);
    (void)evaluate(view, slot + " = { state: \"pending\" };\n"
                         "(() => {\n"
                         "  const slot = " + slot + ";\n"
                         "  Promise.resolve(" + promise_expression + ").then(\n"
                         "    (value) => {\n"
                         "      slot.undefined = value === undefined; slot.value = value; slot.state = \"resolved\";\n"
                         "    },\n"
                         "    (reason) => { slot.value = reason; slot.state = \"rejected\"; });\n"
                         "})(), true");
    // Polling stops at the timeout without failing. The slot then still reads pending, and the
    // result says Pending.
    Settled settled;
    (void)pump_until([&] { return evaluate(view, slot + ".state !== \"pending\"") == "true"; }, timeout);
    const auto text = evaluate(view, "JSON.stringify(" + slot + ")");
    if (!text) return settled;
    // evaluate() gives the JSON of the string that JSON.stringify made.
    const auto outer = nlohmann::json::parse(*text, nullptr, false);
    if (!outer.is_string()) return settled;
    // For a promise that resolves to 3, the inner text is {"state":"resolved","value":3}.
    const auto record = nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
    if (!record.is_object()) return settled;
    const std::string state = record.value("state", "pending");
    settled.state = state == "resolved" ? Settled::State::Resolved
                    : state == "rejected" ? Settled::State::Rejected
                                          : Settled::State::Pending;
    settled.value = record.value("value", nlohmann::json());
    // JSON.stringify leaves out a value of undefined, so value reads null, and this flag tells
    // undefined apart from a real null.
    settled.undefined = record.value("undefined", false);
    return settled;
}

}  // namespace harlume::gui_testing
