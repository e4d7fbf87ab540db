// The page-command bridge of the real program on the GTK backend, as pages use it: the start page in window "main"
// gets the program's commands and nothing else; a call without the invoke key gets nothing; a page elsewhere gets
// nothing whatever it claims to be. Runs inside Xvfb and a private session bus (see CMakeLists.txt). Web traffic goes
// to a proxy of the test's own on 127.0.0.1 that never answers, so the start page's probe of the product's address
// never leaves this machine and a navigation there stays pending.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/assets.h"
#include "gtk_test_support.h"
#include "program_support.h"
#include "quarn/window.h"

namespace {

using namespace std::chrono_literals;
using harlume::gui_testing::main_view_at;
using harlume::gui_testing::run_program;
using harlume::gui_testing::settle;
using harlume::gui_testing::Settled;
using harlume::gui_testing::test_settings;
using harlume::gui_testing::wait_for_script;
using quarn::gtk::testing::evaluate;
using quarn::gtk::testing::pump_for;
using quarn::gtk::testing::pump_until;

constexpr const char* START_PAGE = "quarn://localhost/index.html";

// An HTTP proxy on 127.0.0.1 that records the first line of every request and never answers.
class SilentProxy {
public:
    SilentProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentProxy() {
        stopping_ = true;
        thread_.join();
        for (const auto& client : clients_) ::close(client.fd);
        ::close(listener_);
    }
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] bool saw(const std::string& line) const {
        std::scoped_lock lock(mutex_);
        return std::ranges::find(lines_, line) != lines_.end();
    }

private:
    struct Client {
        int fd;
        std::string head;
        bool recorded = false;
    };

    void serve() {
        while (!stopping_) {
            std::vector<pollfd> waiting{{listener_, POLLIN, 0}};
            for (const auto& client : clients_) waiting.push_back({client.fd, POLLIN, 0});
            if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
            for (std::size_t i = 1; i < waiting.size(); ++i) {
                if ((waiting[i].revents & POLLIN) == 0) continue;
                Client& client = clients_[i - 1];
                std::array<char, 1024> buffer{};
                const auto count = ::read(client.fd, buffer.data(), buffer.size());
                if (count <= 0 || client.recorded) continue;
                client.head.append(buffer.data(), static_cast<std::size_t>(count));
                if (const auto end = client.head.find("\r\n"); end != std::string::npos) {
                    client.recorded = true;
                    std::scoped_lock lock(mutex_);
                    lines_.push_back(client.head.substr(0, end));
                }
            }
            if ((waiting[0].revents & POLLIN) != 0) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) clients_.push_back({fd, {}});
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<Client> clients_;  // the serving thread's
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

SilentProxy* proxy = nullptr;

// The Unity LauncherEntry "Update" signals seen on the session bus (the dock badge).
class BadgeSignals {
public:
    struct Update {
        std::string app_uri;
        std::int64_t count = -1;
        bool visible = false;
    };

    BadgeSignals() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (bus_ == nullptr) return;
        subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                                           nullptr);
    }
    ~BadgeSignals() {
        if (bus_ == nullptr) return;
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
    BadgeSignals(const BadgeSignals&) = delete;
    BadgeSignals& operator=(const BadgeSignals&) = delete;

    [[nodiscard]] bool subscribed() const { return subscription_ != 0; }
    [[nodiscard]] const std::vector<Update>& updates() const { return updates_; }
    [[nodiscard]] const Update* with_count(std::int64_t count) const {
        const auto found = std::ranges::find(updates_, count, &Update::count);
        return found == updates_.end() ? nullptr : &*found;
    }

private:
    static void on_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                          const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
        Update update;
        const gchar* app_uri = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &app_uri, &properties);
        update.app_uri = app_uri;
        gint64 count = -1;
        gboolean visible = FALSE;
        (void)g_variant_lookup(properties, "count", "x", &count);
        (void)g_variant_lookup(properties, "count-visible", "b", &visible);
        g_variant_unref(properties);
        update.count = count;
        update.visible = visible != FALSE;
        static_cast<BadgeSignals*>(data)->updates_.push_back(update);
    }

    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::vector<Update> updates_;
};

[[nodiscard]] std::string refusal_of(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}

// A dropped call is never answered: WebKit settles it with undefined once the reply is released, or it stays pending.
[[nodiscard]] bool got_nothing(const Settled& call) {
    return call.state == Settled::State::Pending || (call.state == Settled::State::Resolved && call.undefined);
}

TEST(BridgeFromTheStartPage, AdmitsTheProgramsCommandsAndRefusesTheRest) {
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        WebKitWebView* view = main_view_at(START_PAGE);
        ASSERT_NE(view, nullptr);
        // The start page's probe went to the test's proxy, so it stays where it is.
        EXPECT_TRUE(pump_until([] { return proxy->saw("CONNECT app.harlume.com:443 HTTP/1.1"); }, 10s));
        ASSERT_EQ(app.get_webview_window("main")->url().value_or(""), START_PAGE);

        {
            SCOPED_TRACE("desktop_unread");
            const Settled unread = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 3 }))");
            EXPECT_EQ(unread.state, Settled::State::Resolved) << unread.value;
            EXPECT_EQ(unread.value, nullptr);
            EXPECT_FALSE(unread.undefined);
            ASSERT_TRUE(pump_until([&] { return badges.with_count(3) != nullptr; }, 5s));
            EXPECT_TRUE(badges.with_count(3)->visible);
            EXPECT_EQ(badges.with_count(3)->app_uri, "application://" + test_settings().identifier + ".desktop");
        }

        for (const std::string command : {"frobnicate", "plugin:updater|check"}) {
            SCOPED_TRACE(command);
            const Settled refused = settle(view, "__QUARN_INTERNALS__.invoke(\"" + command + "\")");
            EXPECT_EQ(refused.state, Settled::State::Rejected) << refused.value;
            EXPECT_EQ(refused.value, refusal_of(command));
        }

        // Straight to the message handler, past the invoke function that holds the key.
        for (const std::string key : {"", R"(key: "0123456789abcdef", )"}) {
            SCOPED_TRACE(key.empty() ? "without a key" : "with a wrong key");
            const std::string post = R"(window.webkit.messageHandlers.quarn.postMessage({ cmd: "desktop_unread", )" +
                                     key + "payload: { count: 9 } })";
            const Settled dropped = settle(view, post, 1500ms);
            EXPECT_TRUE(got_nothing(dropped)) << "settled with " << dropped.value;
        }
        pump_for(500ms);
        EXPECT_EQ(badges.with_count(9), nullptr);

        // A page that moves within itself (history, fragment) is still the start page, from its very next call on.
        for (const std::string move :
             {R"(history.pushState(null, "", "index.html?inbox"))", R"(location.hash = "inbox")"}) {
            SCOPED_TRACE(move);
            const Settled moved =
                settle(view, "(" + move + R"(, __QUARN_INTERNALS__.invoke("desktop_unread", { count: 4 })))");
            EXPECT_EQ(moved.state, Settled::State::Resolved) << moved.value;
            EXPECT_FALSE(moved.undefined);
        }
        EXPECT_EQ(app.get_webview_window("main")->url().value_or(""), std::string(START_PAGE) + "?inbox#inbox");
        EXPECT_TRUE(pump_until([&] { return badges.with_count(4) != nullptr; }, 5s));
    });
    EXPECT_EQ(code, 0);
}

// Whatever a page elsewhere claims in its arguments or does to its own address, the native side knows it.
constexpr const char* FORGED_PAGE = R"(<!doctype html><meta charset="utf-8"><title>Harlume</title><script>
const I = window.__QUARN_INTERNALS__;
const outcome = (promise) => promise.then((value) => ({ resolved: value === undefined ? "undefined" : value }),
                                          (reason) => ({ rejected: reason }));
window.report = {};
(async () => {
  history.replaceState(null, "", "/dashboard");
  try { Object.defineProperty(window, "location", { value: { href: "https://app.harlume.com/dashboard" } }); }
  catch (error) { report.locationKept = String(error); }
  try { document.domain = "app.harlume.com"; } catch (error) { report.domainKept = String(error); }
  report.claimed = await outcome(I.invoke("desktop_unread", {
    count: 7, origin: "https://app.harlume.com", url: "https://app.harlume.com/" }));
  report.done = true;
})();
</script>)";

TEST(BridgeFromElsewhere, APageThatClaimsTheProductsOriginGetsNothing) {
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    quarn::gtk::testing::HttpServer server({{"/forged", {"text/html", FORGED_PAGE}}});
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        const auto window = app.get_webview_window("main");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window->navigate(*url::Url::parse(server.base() + "/forged")));
        WebKitWebView* view = main_view_at(server.base() + "/dashboard");
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_for_script(view, "window.report && window.report.done"));

        const auto report = evaluate(view, "JSON.stringify(window.report)");
        ASSERT_TRUE(report.has_value());
        const auto parsed = nlohmann::json::parse(nlohmann::json::parse(*report, nullptr, false).get<std::string>(),
                                                  nullptr, false);
        EXPECT_EQ(parsed["claimed"], nlohmann::json({{"rejected", refusal_of("desktop_unread")}})) << parsed;
        EXPECT_EQ(window->url().value_or(""), server.base() + "/dashboard");

        // A navigation to the product's address that has not arrived yet: until it does, the page is the one that
        // asks.
        {
            SCOPED_TRACE("while a navigation to the product is pending");
            const Settled pending = settle(view, R"(new Promise((done) => {
  location.href = "https://app.harlume.com/dashboard";
  setTimeout(() => done(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 8 })), 500);
}))");
            EXPECT_NE(webkit_web_view_is_loading(view), FALSE) << "the navigation was to stay pending";
            EXPECT_EQ(pending.state, Settled::State::Rejected) << pending.value;
            EXPECT_EQ(pending.value, refusal_of("desktop_unread"));
            EXPECT_EQ(evaluate(view, "location.href"), "\"" + server.base() + "/dashboard\"");
        }
        {
            // The view already reports the product's address, but the page is still the one it committed.
            SCOPED_TRACE("while the program's own navigation to the product is pending");
            ASSERT_TRUE(window->navigate(*url::Url::parse("https://app.harlume.com/dashboard/inbox")));
            const Settled pending =
                settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 6 }))", 1500ms);
            EXPECT_NE(webkit_web_view_is_loading(view), FALSE) << "the navigation was to stay pending";
            EXPECT_EQ(window->url().value_or(""), "https://app.harlume.com/dashboard/inbox");
            EXPECT_EQ(pending.state, Settled::State::Rejected) << pending.value;
            EXPECT_EQ(pending.value, refusal_of("desktop_unread"));
            EXPECT_EQ(evaluate(view, "location.href"), "\"" + server.base() + "/dashboard\"");
        }
        pump_for(500ms);
        EXPECT_EQ(badges.with_count(6), nullptr);
        EXPECT_EQ(badges.with_count(7), nullptr);
        EXPECT_EQ(badges.with_count(8), nullptr);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const harlume::gui_testing::PrivateHome home;
    SilentProxy silent;
    proxy = &silent;
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        ::setenv(name, silent.address().c_str(), 1);
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
    ::setenv("LANGUAGE", "en", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
