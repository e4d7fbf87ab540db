// The framework's application core on the headless backend: build order, state, dispatch, run events, exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "quarn/app.h"
#include "quarn/headless.h"
#include "quarn/process.h"
#include "quarn/tray.h"

namespace {

using quarn::AppHandle;

// Shared between plugins through a shared_ptr, so the order of their calls lands in one list.
struct Journal {
    std::vector<std::string> entries;
};

// A plugin that records its initialization, with its settings when it has any, and the exit event.
// It can be told to refuse initialization.
class RecordingPlugin final : public quarn::Plugin {
public:
    RecordingPlugin(std::string name, std::shared_ptr<Journal> journal, bool fail = false)
        : name_(std::move(name)), journal_(std::move(journal)), fail_(fail) {}
    std::string_view name() const override { return name_; }
    quarn::Result<> initialize(const AppHandle&, const nlohmann::json& config) override {
        // The config is null for a plugin without settings. Only "second" has settings in
        // test_context, so only its entry carries the dumped JSON.
        journal_->entries.push_back("init " + name_ + (config.is_null() ? "" : " " + config.dump()));
        // The entry is pushed before refusing, so the journal shows that the failing plugin was
        // called.
        if (fail_) return quarn::fail("refused");
        return {};
    }
    void on_event(const AppHandle&, const quarn::RunEvent& event) override {
        // Records only the exit event and ignores every other run event.
        if (std::holds_alternative<quarn::RunEventExit>(event)) journal_->entries.push_back("exit " + name_);
    }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
    bool fail_;
};

quarn::Context test_context() {
    quarn::Context context;
    context.config.identifier = "test.quarn.app";
    // Plugin settings are keyed by plugin name.
    context.config.plugin_settings["second"] = nlohmann::json{{"key", 1}};
    return context;
}

// Names the run events the tests expect. Any other alternative reads as "window".
std::string event_name(const quarn::RunEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, quarn::RunEventReady>) return "ready";
            if constexpr (std::is_same_v<E, quarn::RunEventReopen>) return "reopen";
            if constexpr (std::is_same_v<E, quarn::RunEventExitRequested>) return "exit-requested";
            if constexpr (std::is_same_v<E, quarn::RunEventExit>) return "exit";
            return "window";
        },
        event);
}

TEST(FrameworkApp, PluginsInitializeInRegistrationOrderWithTheirSettings) {
    auto journal = std::make_shared<Journal>();
    quarn::Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("first", journal));
    builder.plugin(std::make_unique<RecordingPlugin>("second", journal));
    builder.plugin(std::make_unique<RecordingPlugin>("third", journal));
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    // Plugins initialize in the order they were added, each getting only its own settings.
    EXPECT_EQ(journal->entries, (std::vector<std::string>{"init first", "init second {\"key\":1}", "init third"}));
}

TEST(FrameworkApp, AFailingPluginFailsTheBuildAndStopsTheOrder) {
    auto journal = std::make_shared<Journal>();
    quarn::Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("first", journal, true));
    builder.plugin(std::make_unique<RecordingPlugin>("second", journal));
    auto app = builder.build(test_context());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message, "plugin first failed to initialize: refused");
    // The failing first plugin leaves one entry: "second" is never initialized. The error has the
    // form "plugin <name> failed to initialize: <reason>".
    EXPECT_EQ(journal->entries.size(), 1u);
}

TEST(FrameworkApp, ManagedStateFirstValueWinsAndLooksUpByType) {
    quarn::Builder builder;
    builder.manage(std::string("first"));
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    const auto& handle = app->handle();
    // Registering a second value of a type already managed is refused, and the first value stays.
    EXPECT_FALSE(handle.manage(std::string("second")));
    EXPECT_EQ(handle.state<std::string>(), "first");
    EXPECT_TRUE(handle.manage(42));
    EXPECT_EQ(handle.state<int>(), 42);
    // try_state gives null for an unregistered type, while state<T> dies in that case.
    EXPECT_EQ(handle.try_state<double>(), nullptr);
}

TEST(FrameworkAppDeathTest, AMissingStateIsFatalWithTheFrameworksMessage) {
    auto app = quarn::Builder().build(test_context());
    ASSERT_TRUE(app);
    EXPECT_DEATH((void)app->handle().state<double>(), "state used before it was registered with the application: d");
}

TEST(FrameworkAppDeathTest, FatalWritesLocationMessageAndCause) {
    EXPECT_DEATH(quarn::fatal("error while building Harlume", "plugin x failed"),
                 R"(app_test\.cpp:[0-9]+: error while building Harlume: plugin x failed)");
    EXPECT_DEATH(quarn::fatal("unable to create thread with 8MiB stack"),
                 R"(app_test\.cpp:[0-9]+: unable to create thread with 8MiB stack)");
}

TEST(FrameworkApp, MainThreadDispatchRunsAtOnceThereAndIsPostedFromElsewhere) {
    auto app = quarn::Builder().build(test_context());
    ASSERT_TRUE(app);
    const auto& handle = app->handle();
    bool ran = false;
    // On the main thread the task runs inside the call.
    ASSERT_TRUE(handle.run_on_main_thread([&] { ran = true; }));
    EXPECT_TRUE(ran);  // at once, on the main thread

    std::thread::id ran_on;
    std::thread worker([&] { (void)handle.run_on_main_thread([&] { ran_on = std::this_thread::get_id(); }); });
    worker.join();
    // A default id shows the posted task has not run yet. It runs only when the loop is pumped.
    EXPECT_EQ(ran_on, std::thread::id());  // posted, not yet run
    quarn::headless::pump(handle);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(FrameworkApp, ReadyComesBeforeTheSetupHookWhichRunsOnce) {
    std::vector<std::string> order;
    quarn::Builder builder;
    builder.setup([&](const AppHandle&) -> quarn::Result<> {
        order.push_back("setup");
        return {};
    });
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    quarn::headless::start(*app, [&](const AppHandle&, const quarn::RunEvent& event) { order.push_back(event_name(event)); });
    quarn::headless::post_run_event(app->handle(), quarn::RunEventReopen{});
    // Ready reaches the callback before the setup hook runs. The later reopen shows that the setup
    // does not run again.
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "setup", "reopen"}));
}

TEST(FrameworkAppDeathTest, AFailingSetupHookEndsTheProgram) {
    quarn::Builder builder;
    builder.setup([](const AppHandle&) -> quarn::Result<> { return quarn::fail("no tray for you"); });
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    // A setup error ends the program with "Failed to setup app: " followed by the hook's message.
    EXPECT_DEATH(quarn::headless::start(*app, {}), "Failed to setup app: no tray for you");
}

TEST(FrameworkApp, ExitRunsTheCleanUpOnceAndKeepsTheCode) {
    auto journal = std::make_shared<Journal>();
    quarn::Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("p", journal));
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    std::vector<std::string> events;
    quarn::headless::start(*app, [&](const AppHandle&, const quarn::RunEvent& event) { events.push_back(event_name(event)); });
    app->handle().exit(3);
    // The second exit neither replaces the first code nor repeats the clean-up.
    app->handle().exit(4);
    quarn::headless::pump(app->handle());
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit-requested", "exit"}));
    EXPECT_EQ(journal->entries.back(), "exit p");
    EXPECT_EQ(quarn::headless::exit_code(app->handle()), 3);
    // The loop no longer accepts work.
    std::thread worker([&] { EXPECT_FALSE(app->handle().run_on_main_thread([] {})); });
    worker.join();
}

TEST(FrameworkApp, TheSystemsRequestToQuitIsANormalEnd) {
    auto journal = std::make_shared<Journal>();
    quarn::Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("p", journal));
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    quarn::headless::start(*app, {});
    quarn::headless::request_quit(app->handle());
    // A quit asked for by the system ends with code 0 and the same clean-up that plugins see.
    EXPECT_EQ(quarn::headless::exit_code(app->handle()), 0);
    EXPECT_EQ(journal->entries.back(), "exit p");
}

// The arguments a restart hands on: this run's, the program path aside.
std::vector<std::string> arguments_of_this_run() {
    auto arguments = quarn::process_arguments();
    // The first argument is the program path, which a restart does not pass on.
    arguments.erase(arguments.begin());
    return arguments;
}

TEST(FrameworkApp, ARestartOnTheMainThreadCleansUpThenStartsTheProgramWithThisRunsArguments) {
    auto journal = std::make_shared<Journal>();
    quarn::Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("p", journal));
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    std::vector<std::string> events;
    quarn::headless::start(*app, [&](const AppHandle&, const quarn::RunEvent& event) { events.push_back(event_name(event)); });
    const auto& handle = app->handle();
    bool after_restart = false;
    // Posted like a click action: the restart ends the task where exec would replace the process.
    std::thread([&] { (void)handle.run_on_main_thread([&] { handle.restart(); after_restart = true; }); }).join();
    quarn::headless::pump(handle);
    EXPECT_FALSE(after_restart);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit-requested", "exit"}));
    EXPECT_EQ(journal->entries.back(), "exit p");
    EXPECT_EQ(quarn::headless::exit_code(handle), quarn::RESTART_EXIT_CODE);
    // One restart is recorded, with this run's arguments.
    EXPECT_EQ(quarn::headless::restarts(handle), (std::vector<std::vector<std::string>>{arguments_of_this_run()}));
}

TEST(FrameworkApp, ARestartFromAnotherThreadAsksTheLoopAndNeverReturnsThere) {
    auto app = quarn::Builder().build(test_context());
    ASSERT_TRUE(app);
    quarn::headless::start(*app, {});
    const auto& handle = app->handle();
    std::atomic<bool> returned = false, unwound = false;
    std::thread worker([&] {
        try {
            // From a worker, restart asks the loop to restart. In the headless backend the worker
            // is then unwound with Restarted instead of returning.
            handle.restart();
            returned = true;
        } catch (const quarn::headless::Restarted&) {
            unwound = true;
        }
    });
    // Nothing happens until the main thread runs the loop.
    ASSERT_TRUE(quarn::headless::pump_until(handle, [&] { return !quarn::headless::restarts(handle).empty(); }));
    worker.join();
    EXPECT_FALSE(returned);
    EXPECT_TRUE(unwound);
    EXPECT_EQ(quarn::headless::exit_code(handle), quarn::RESTART_EXIT_CODE);
    EXPECT_EQ(quarn::headless::restarts(handle).size(), 1u);
}

TEST(FrameworkApp, AMenuItemsTextSetFromAWorkerIsAppliedOnTheMainThreadBeforeTheCallReturns) {
    auto app = quarn::Builder().build(test_context());
    ASSERT_TRUE(app);
    quarn::headless::start(*app, {});
    const auto& handle = app->handle();
    auto item = quarn::MenuItem::create(handle, "update", "Check", true);
    ASSERT_TRUE(item);
    std::atomic<bool> done = false;
    quarn::Result<> result = quarn::fail("not called");
    std::thread worker([&] {
        // Blocks until the main thread has applied the text, which is why the test pumps while the
        // worker waits.
        result = item->set_text("Update to 1.0.0");
        done = true;
    });
    ASSERT_TRUE(quarn::headless::pump_until(handle, [&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(item->text().value(), "Update to 1.0.0");
    // Once the loop has ended, the caller hears of it instead of waiting.
    handle.exit(0);
    quarn::headless::pump(handle);
    // Once the loop has ended, set_text from a worker returns an error rather than waiting.
    std::thread([&] { result = item->set_text("late"); }).join();
    EXPECT_FALSE(result);
}

TEST(FrameworkApp, RunReturnsTheExitCodeWhenTheLoopEnds) {
    quarn::Builder builder;
    builder.setup([](const AppHandle& app) -> quarn::Result<> {
        // The exit comes from a detached thread while run_return is running the loop, and its code
        // 7 becomes the return value.
        std::thread([app] { app.exit(7); }).detach();
        return {};
    });
    auto app = builder.build(test_context());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run_return({}), 7);
}

TEST(FrameworkApp, PathResolverFollowsXdgAndTheIdentifier) {
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    quarn::PathResolver paths("com.example.app");
    // An absolute XDG_DATA_HOME is used as the data base, and the identifier is appended as a
    // folder name.
    EXPECT_EQ(paths.app_data_dir().value(), "/data/com.example.app");
    // Without XDG_CONFIG_HOME, config falls back to HOME/.config.
    EXPECT_EQ(paths.app_config_dir().value(), "/home/someone/.config/com.example.app");
    ::setenv("XDG_DATA_HOME", "relative", 1);
    // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share. The environment is read
    // on each call, not once at construction.
    EXPECT_EQ(paths.app_data_dir().value(), "/home/someone/.local/share/com.example.app");
    ::unsetenv("HOME");
    // With neither HOME nor XDG_CONFIG_HOME set, no config directory can be given.
    EXPECT_FALSE(paths.app_config_dir());
}

TEST(FrameworkApp, WindowOperationsFromAWorkerRunOnTheMainThreadInOrder) {
    auto app = quarn::Builder().build(test_context());
    ASSERT_TRUE(app);
    quarn::headless::start(*app, {});
    const auto& handle = app->handle();
    // Built hidden, so the show below is what makes it visible.
    auto window = quarn::WebviewWindowBuilder(handle, "w", quarn::WebviewUrlApp{"index.html"}).visible(false).build();
    ASSERT_TRUE(window);
    std::thread worker([&] {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    });
    worker.join();
    quarn::headless::pump(handle);
    auto record = quarn::headless::window(handle, "w");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->operations, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    // The worker's three calls were each carried out on the main thread, in the order they were
    // called.
    EXPECT_EQ(record->operation_on_main_thread, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(record->visible);
    EXPECT_EQ(record->url, "quarn://localhost/index.html");
}

TEST(FrameworkApp, AnUnpreventedCloseDestroysTheWindow) {
    auto app = quarn::Builder().build(test_context());
    ASSERT_TRUE(app);
    quarn::headless::start(*app, {});
    const auto& handle = app->handle();
    ASSERT_TRUE(quarn::WebviewWindowBuilder(handle, "w", quarn::WebviewUrlApp{"index.html"}).build());
    // A second window with a label already in use is refused.
    EXPECT_FALSE(quarn::WebviewWindowBuilder(handle, "w", quarn::WebviewUrlApp{"index.html"}).build());
    quarn::headless::user_close(handle, "w");
    // Unless the close is prevented, the window is destroyed and both the handle lookup and the
    // backend record are gone.
    EXPECT_FALSE(handle.get_webview_window("w"));
    EXPECT_FALSE(quarn::headless::window(handle, "w"));
}

}  // namespace
