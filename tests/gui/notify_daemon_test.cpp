// Notifications through libnotify to a real notification daemon (dunst), with the GTK backend: the daemon receives
// the title and the body under the product's name, its default action (the user's click) opens the page in the main
// window, and closing the notification does nothing. notify_daemon_test.sh provides the display, the session bus and
// the daemon.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "desktop_support.h"
#include "lib.h"
#include "shell/main_window.h"
#include "shell/notifications.h"
#include "shell/page_commands.h"

namespace {

using nlohmann::json;
using harlume::testing::displayed;
using harlume::testing::dunstctl;
using harlume::testing::in_history;
using namespace std::chrono_literals;

constexpr auto DEADLINE = 20s;

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A fresh HOME and XDG directories for the program.
class TemporaryHome {
public:
    TemporaryHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harlume-gui-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        setenv("HOME", path_.c_str(), 1);
        setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    }
    ~TemporaryHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

private:
    std::filesystem::path path_;
};

struct Answer {
    bool ok = false;
    json value;
};

// The page's desktop_notify call from the main window, made on the main thread as the bridge makes it.
std::optional<Answer> page_notify(const quarn::AppHandle& app, json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    const auto posted = app.run_on_main_thread([app, args = std::move(args), answer] {
        const quarn::Invoke invoke(app, "desktop_notify", args, "main", "main",
                                   quarn::InvokeResolver([answer](bool ok, const json& value) {
                                       answer->set_value(Answer{ok, value});
                                   }),
                                   {});
        if (!harlume::shell::invoke_handler(invoke)) answer->set_value(Answer{false, "not handled"});
    });
    if (!posted || future.wait_for(DEADLINE) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// The user's part, on a thread of its own while the main thread runs the GTK loop.
void act_as_user(const quarn::AppHandle& app) {
    std::optional<quarn::WebviewWindow> window;
    ASSERT_TRUE(eventually([&] { return (window = app.get_webview_window("main")).has_value(); }));
    ASSERT_TRUE(eventually([&] { return displayed() == 0; }));
    const auto address = [&] { return window->url().value_or("(no address)"); };
    const std::string start_page = address();

    {
        SCOPED_TRACE("closed by the user");
        // Every notification thread holds a clone of the application handle until it ends.
        const long at_rest = app.inner().use_count();
        auto clicked = std::make_shared<std::atomic<bool>>(false);
        harlume::shell::spawn_notification({app, "Export ready", "Your report is ready"},
                                           [clicked](const quarn::AppHandle&) { *clicked = true; });
        ASSERT_TRUE(eventually([] { return displayed() == 1; }));
        ASSERT_TRUE(dunstctl("close"));
        EXPECT_TRUE(eventually([&] { return app.inner().use_count() <= at_rest; }));
        EXPECT_TRUE(eventually([] { return in_history({"Export ready", "Your report is ready", "Harlume"}); }));
        EXPECT_FALSE(*clicked);
        EXPECT_EQ(address(), start_page);
    }
    {
        SCOPED_TRACE("the default action, as a click");
        const long at_rest = app.inner().use_count();
        const auto answer =
            page_notify(app, {{"title", "Ada replied"}, {"body", "See you at 3"}, {"path", "/dashboard/inbox/7"}});
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->value, json(nullptr));
        ASSERT_TRUE(eventually([] { return displayed() == 1; }));
        EXPECT_EQ(address(), start_page);

        ASSERT_TRUE(dunstctl("action 0"));
        EXPECT_TRUE(eventually([&] { return address() == "https://app.harlume.com/dashboard/inbox/7"; })) << address();
        EXPECT_TRUE(eventually([&] { return app.inner().use_count() <= at_rest; }));
        EXPECT_EQ(window->is_visible().value_or(false), true);
        // dunst keeps a notification on screen after its action; the texts show in its history once closed.
        if (displayed() == 1) {
            EXPECT_TRUE(dunstctl("close"));
        }
        EXPECT_TRUE(eventually([] { return in_history({"Ada replied", "See you at 3", "Harlume"}); }));
        EXPECT_EQ(address(), "https://app.harlume.com/dashboard/inbox/7");
    }
}

TEST(NotifyDaemon, TheDefaultActionOpensThePageAndClosingDoesNothing) {
    if (getenv("HARLUME_NOTIFY_SESSION") == nullptr) GTEST_SKIP() << "runs under notify_daemon_test.sh";
    TemporaryHome home;
    auto builder = harlume::make_builder(false);
    builder.invoke_handler(harlume::shell::invoke_handler);
    auto app = builder.build(harlume::config::build_app_context(harlume::config::ASSET_TABLE));
    ASSERT_TRUE(app.has_value()) << app.error().message;

    const quarn::AppHandle handle = app->handle();
    std::thread user([handle] {
        act_as_user(handle);
        handle.exit(0);
    });
    const int code = app->run_return(harlume::shell::on_run_event);
    user.join();
    EXPECT_EQ(code, 0);
}

}  // namespace
