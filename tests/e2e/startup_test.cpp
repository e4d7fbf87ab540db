// The program's start-up and its main window, driven like a user on the headless backend.
#include <gtest/gtest.h>

#include <thread>

#include "shell/main_window.h"
#include "support.h"

namespace {

using harlume::testing::start_program;
using harlume::testing::TemporaryHome;
namespace headless = quarn::headless;

// After a normal start there is exactly one window, labelled "main". It has the title, the start
// page at the app origin, the 1280x820 size and the 900x600 minimum checked here, and it is
// visible. Notifications carry the per-process test identifier rather than the product's own.
TEST(Startup, BuildsTheMainWindowShownWithTheStartPage) {
    // Declared before the app, so it is destroyed after the app and the program runs with HOME and
    // XDG directories inside this folder for its whole life.
    TemporaryHome home;
    auto app = start_program(false);
    auto window = headless::window(app.handle(), "main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Harlume");
    EXPECT_EQ(window->url, "quarn://localhost/index.html");
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->size, (quarn::PhysicalSize{1280, 820}));
    ASSERT_TRUE(window->min_size);
    EXPECT_EQ(window->min_size->width, 900);
    EXPECT_EQ(window->min_size->height, 600);
    // The start creates no window other than "main".
    EXPECT_EQ(headless::window_labels(app.handle()), std::vector<std::string>{"main"});
    EXPECT_EQ(headless::notification_identity(app.handle()), harlume::testing::test_settings().identifier);
}

// A minimized start still builds the window but does not show it.
TEST(Startup, MinimizedStartsHidden) {
    TemporaryHome home;
    auto app = start_program(true);
    auto window = headless::window(app.handle(), "main");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
}

TEST(MainWindow, CloseHidesAndReopenShowsAndFocusesTheSameWindow) {
    TemporaryHome home;
    auto app = start_program(false);
    const auto& handle = app.handle();
    // Acts like the title-bar close button. The program keeps the window and only hides it.
    headless::user_close(handle, "main");
    auto window = headless::window(handle, "main");
    ASSERT_TRUE(window);  // hidden, not destroyed
    EXPECT_FALSE(window->visible);
    // No exit code is recorded, so closing the only window does not end the program.
    EXPECT_FALSE(headless::exit_code(handle));

    headless::post_run_event(handle, quarn::RunEventReopen{});
    window = headless::window(handle, "main");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    // Only the last three operations are compared, because earlier entries come from the start and
    // the close. A reopen always issues these three in this order.
    const std::vector<std::string> tail(window->operations.end() - 3, window->operations.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(MainWindow, ReopenUnminimizesAMinimizedWindow) {
    TemporaryHome home;
    auto app = start_program(false);
    headless::user_minimize(app.handle(), "main");
    // The window record tracks the minimized flag that user_minimize set.
    EXPECT_TRUE(headless::window(app.handle(), "main")->minimized);
    headless::post_run_event(app.handle(), quarn::RunEventReopen{});
    auto window = headless::window(app.handle(), "main");
    EXPECT_FALSE(window->minimized);
    EXPECT_TRUE(window->focused);
}

TEST(MainWindow, ShowFromAWorkerThreadRunsOnTheMainThread) {
    TemporaryHome home;
    auto app = start_program(true);
    const auto& handle = app.handle();
    // The worker is not the main thread, so the window operations must be handed over rather than
    // run where they are called.
    std::thread worker([&] { harlume::shell::show_main_window(handle); });
    worker.join();
    // Runs the work the worker posted to the main thread. The checks below only see its effect
    // after this.
    headless::pump(handle);
    auto window = headless::window(handle, "main");
    // Guards the loop below, which would otherwise pass on an empty list.
    ASSERT_GE(window->operations.size(), 3u);
    EXPECT_TRUE(window->visible);
    // Every recorded operation is checked, including those from the start.
    for (bool on_main : window->operation_on_main_thread) EXPECT_TRUE(on_main);
}

TEST(MainWindow, FailingWindowOperationsAreIgnored) {
    TemporaryHome home;
    auto app = start_program(true);
    const auto& handle = app.handle();
    headless::fail_operation(handle, "main", "unminimize");
    // Called on the test's own thread, which is the main thread here.
    harlume::shell::show_main_window(handle);
    auto window = headless::window(handle, "main");
    EXPECT_TRUE(window->visible);  // show and focus ran after the failed unminimize
}

TEST(PopupPolicy, AllowsTheProductsAndProvidersDomainsAndHandsTheRestToTheSystem) {
    TemporaryHome home;
    auto app = start_program(false);
    const auto& handle = app.handle();
    struct Case {
        const char* address;
        quarn::NewWindowResponse response;
    };
    using enum quarn::NewWindowResponse;
    // Subdomains at any depth of an allowed domain pass, while an allowed name followed by more
    // labels does not. The mailto case is denied even though the text holds an allowed domain,
    // because it has no host.
    const Case cases[] = {
        {"https://harlume.com/billing", Allow},
        {"https://accounts.google.com/o/oauth2", Allow},
        {"https://a.b.c.login.microsoftonline.com/x", Allow},
        {"https://CHECKOUT.Stripe.com/pay", Allow},  // the parser lowers the host
        {"http://www.linkedin.com/", Allow},         // only the host decides
        {"https://shop.shopify.com:8443/x?y#z", Allow},
        {"https://evilharlume.com/", Deny},          // ends with the letters only
        {"https://harlume.com.evil.net/", Deny},
        {"https://example.org/", Deny},
        {"about:blank", Deny},                       // no host
        {"mailto:someone@harlume.com", Deny},
    };
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        EXPECT_EQ(headless::request_new_window(handle, "main", c.address), c.response) << c.address;
        // The opened list holds each address in the parser's normalized form, so the expectation
        // is built the same way and not from the raw string.
        if (c.response == Deny) expected_opened.push_back(url::Url::parse(c.address)->href());
    }
    EXPECT_EQ(headless::opened_urls(handle), expected_opened);  // each denied address once
    // Denying a popup leaves the main window as it was.
    EXPECT_TRUE(headless::window(handle, "main")->visible);
}

}  // namespace
