// The page-command bridge of the real program on the GTK backend, as pages (and attackers) use it, against HTTPS
// servers under the product's own host names and foreign ones. The caller is known from the web engine: which view
// sent the call and the address of the very document that made it. Only the main window showing the start page or
// a page of the web application's host, the apex domain or its www host gets the program's commands; pop-ups,
// foreign frames, blob: and about:blank documents are refused, whatever they do to their built-ins, their address or
// the windows they reach; and the invoke key never reaches a page.
//
// Runs inside a private network and mount namespace (the network harness: a throw-away CA, a hosts file, a server on
// 127.0.0.1:443), Xvfb and a private session bus (see CMakeLists.txt). Without namespaces the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_inner.h"
#include "config/assets.h"
#include "gtk_test_support.h"
#include "net.h"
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
using quarn::gtk::testing::web_view_of;

constexpr const char* START_PAGE = "quarn://localhost/index.html";
constexpr const char* GRANTED = "https://app.harlume.com/granted";

// A page of the web application: it keeps what its frames tell it.
constexpr const char* GRANTED_PAGE = R"(<!doctype html><meta charset="utf-8"><title>Harlume</title><body><script>
window.heard = [];
addEventListener("message", (event) => { heard.push(event.data); });
</script></body>)";

// A frame that asks for the badge and tells its parent how that went.
constexpr const char* FRAME_SCRIPT = R"(window.__QUARN_INTERNALS__.invoke("desktop_unread", { count: 41 }).then(
  (value) => parent.postMessage({ href: location.href, resolved: value === undefined ? "undefined" : value }, "*"),
  (reason) => parent.postMessage({ href: location.href, rejected: reason }, "*"));)";

// Attack 1, the foreign frame (given the user's click, here the view's permission to open windows): a pop-up on the
// application's address that does not arrive, whose initial document carries the frame's origin; the frame rewrites
// the built-ins there, catching every string and function they are handed, then sends the pop-up to a page of its
// own origin, which keeps that global object.
constexpr const char* ATTACK_FRAME = R"(<!doctype html><script>
window.caught = [];
window.functions = [];
function grab(value, depth = 0) {
  if (typeof value === "string") { caught.push(value); return; }
  if (typeof value === "function") { functions.push(value); return; }
  if (value === null || typeof value !== "object" || depth > 1 || value === value.window) return;
  try {
    for (const key of Reflect.ownKeys(value)) {
      const property = Reflect.getOwnPropertyDescriptor(value, key);
      if (property && "value" in property) grab(property.value, depth + 1);
    }
  } catch (error) {}
}
const popup = window.open("https://app.harlume.com/hang/attack", "_blank");
window.opened = popup !== null;
if (popup) {
  const spy = (object, name) => {
    const original = object[name];
    object[name] = function (...rest) {
      grab(this);
      rest.forEach((value) => grab(value));
      return new.target ? Reflect.construct(original, rest) : Reflect.apply(original, this, rest);
    };
  };
  spy(popup.Object, "freeze");
  spy(popup.Object, "defineProperty");
  spy(popup, "Promise");
  popup.location.href = "https://evil.example/attack-popup";
}
</script>)";

// ... and the pop-up's page tries every way in: the message handler (with every string caught as the key, naming the
// main window's address), its own invoke, and every function caught.
constexpr const char* ATTACK_POPUP = R"(<!doctype html><script>
const report = window.report = { handler: false, calls: [] };
const frame = window.opener;
report.strings = frame.caught.slice();
try {
  const handler = window.webkit.messageHandlers.quarn;
  for (const key of report.strings.concat([""])) {
    handler.postMessage({ cmd: "desktop_unread", key, payload: { count: 42 }, href: "https://app.harlume.com/granted" });
  }
  report.handler = true;
} catch (error) {}
const note = (promise) => promise.then((value) => report.calls.push({ resolved: value === undefined ? "undefined" : value }),
                                       (reason) => report.calls.push({ rejected: String(reason) }));
if (window.__QUARN_INTERNALS__) note(window.__QUARN_INTERNALS__.invoke("desktop_unread", { count: 43 }));
for (const caught of frame.functions) {
  try {
    const result = caught("desktop_unread", { count: 44 });
    if (result && typeof result.then === "function") note(result);
  } catch (error) {}
}
report.done = true;
</script>)";

// Attack 2, a foreign page in the main window: its pop-up (sent on from the application's address to the attacker's
// own) keeps the main window's invoke, and sends the main window to the web application.
constexpr const char* ATTACK_MAIN = R"(<!doctype html><title>Harlume</title><script>
const popup = window.open("https://app.harlume.com/hang/attack", "_blank");
if (popup) popup.location.href = "https://evil.example/attack-helper";
</script>)";
constexpr const char* ATTACK_HELPER = R"(<!doctype html><script>
window.kept = window.opener.__QUARN_INTERNALS__.invoke;
window.opener.location.href = "https://app.harlume.com/granted";
</script>)";

// Whatever a page elsewhere claims in its arguments or does to its own address, the engine knows it.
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

// A page that notes each time it is shown: `persisted` is true when the back/forward cache brought it back.
constexpr const char* SHOWN_PAGE = R"(<!doctype html><meta charset="utf-8"><title>Harlume</title><body><script>
window.shows = [];
addEventListener("pageshow", (event) => { shows.push(event.persisted); });
</script></body>)";

// Elements whose names shadow the document's address and the window's origin for any script that asks the usual way.
constexpr const char* CLOBBERED_PAGE = R"(<!doctype html><meta charset="utf-8"><title>Harlume</title><body>
<img name="URL"><img name="origin" id="origin"><form name="URL"></form><iframe name="origin"></iframe></body>)";

[[nodiscard]] testnet::Route page(std::string path, std::string body) {
    return testnet::Route{.path = std::move(path),
                          .prefix = true,
                          .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                          .body = std::move(body)};
}

// The product's hosts, a subdomain and a look-alike of the apex, and a foreign host, all served by one HTTPS server
// on 127.0.0.1:443. The start page's probe and everything under /hang and /dashboard never get an answer.
struct Network {
    std::optional<testnet::TestCa> ca;
    std::optional<testnet::HostsFile> hosts;
    std::optional<testnet::Server> server;
    std::string problem;

    Network() {
        if (!testnet::isolated()) {
            problem = testnet::isolation_problem();
            return;
        }
        const std::vector<std::string> names{"app.harlume.com", "harlume.com", "www.harlume.com",
                                             "other.harlume.com", "evilharlume.com", "evil.example"};
        auto made = testnet::TestCa::create();
        if (!made) {
            problem = made.error();
            return;
        }
        ca.emplace(std::move(*made));
        auto certificate = ca->issue(names);
        auto trusted = certificate ? ca->trust() : std::expected<void, std::string>();
        auto mapped = testnet::map_hosts(names);
        if (!certificate || !trusted || !mapped) {
            problem = !certificate ? certificate.error() : !trusted ? trusted.error() : mapped.error();
            return;
        }
        hosts.emplace(std::move(*mapped));
        auto started = testnet::Server::start({.port = 443, .certificate = *certificate});
        if (!started) {
            problem = started.error();
            return;
        }
        server.emplace(std::move(*started));
        const std::string blob_frame = "<!doctype html><script>" + std::string(FRAME_SCRIPT) + "</script>";
        server->set_routes({
            {.path = "/favicon.ico", .prefix = true, .hang = true},
            {.path = "/hang", .prefix = true, .hang = true},
            {.path = "/dashboard", .prefix = true, .hang = true},
            page("/granted", GRANTED_PAGE),
            page("/frame-call", "<!doctype html><script>" + std::string(FRAME_SCRIPT) + "</script>"),
            page("/attack-frame", ATTACK_FRAME),
            page("/attack-popup", ATTACK_POPUP),
            page("/attack-main", ATTACK_MAIN),
            page("/attack-helper", ATTACK_HELPER),
            page("/forged", FORGED_PAGE),
            page("/shown", SHOWN_PAGE),
            page("/clobbered", CLOBBERED_PAGE),
            {.path = "/sandboxed",
             .prefix = true,
             .headers = {{"Content-Type", "text/html; charset=utf-8"},
                         {"Content-Security-Policy", "sandbox allow-scripts"}},
             .body = GRANTED_PAGE},
        });
    }
};

// Made by the first test that needs it (not when the tests are only listed), ended when the program ends.
const Network& network() {
    static const Network made;
    return made;
}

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

// The value of a script's expression, read back through JSON.
[[nodiscard]] nlohmann::json read(WebKitWebView* view, const std::string& expression) {
    const auto text = evaluate(view, "JSON.stringify(" + expression + ")");
    if (!text) return nlohmann::json();
    const auto outer = nlohmann::json::parse(*text, nullptr, false);
    if (!outer.is_string()) return nlohmann::json();
    return nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
}

// The web view of a window other than the main one (a pop-up), once its document at `address` has loaded.
[[nodiscard]] WebKitWebView* popup_view_at(WebKitWebView* main_view, const std::string& address) {
    WebKitWebView* found = nullptr;
    (void)pump_until(
        [&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* entry = toplevels; entry != nullptr && found == nullptr; entry = entry->next) {
                WebKitWebView* view = web_view_of(static_cast<GtkWindow*>(entry->data));
                if (view == nullptr || view == main_view) continue;
                const gchar* uri = webkit_web_view_get_uri(view);
                if (uri != nullptr && address == uri && evaluate(view, "document.readyState") != "\"loading\"") {
                    found = view;
                }
            }
            g_list_free(toplevels);
            return found != nullptr;
        },
        20s);
    if (found == nullptr) {
        std::string seen;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* entry = toplevels; entry != nullptr; entry = entry->next) {
            WebKitWebView* view = web_view_of(static_cast<GtkWindow*>(entry->data));
            const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
            if (view != nullptr && view != main_view) {
                seen += std::string(" ") + (uri != nullptr ? uri : "(none)") + " (" +
                        evaluate(view, "document.readyState").value_or("no answer") + ")";
            }
        }
        g_list_free(toplevels);
        ADD_FAILURE() << "no pop-up at " << address << "; pop-ups:" << (seen.empty() ? " none" : seen);
    }
    return found;
}

// The main window at `address`, with leave to open windows from its pages without a click.
[[nodiscard]] WebKitWebView* navigate_main(const quarn::AppHandle& app, const std::string& address,
                                           const std::string& arrives_at = {}) {
    const auto window = app.get_webview_window("main");
    if (!window || !window->navigate(*url::Url::parse(address))) return nullptr;
    WebKitWebView* view = main_view_at(arrives_at.empty() ? address : arrives_at);
    if (view != nullptr) {
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    }
    return view;
}

#define REQUIRE_NETWORK() \
    if (!network().server) GTEST_SKIP() << "no private network for the test: " << network().problem

TEST(BridgeFromTheStartPage, AdmitsTheProgramsCommandsAndRefusesTheRest) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        WebKitWebView* view = main_view_at(START_PAGE);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(app.get_webview_window("main")->url().value_or(""), START_PAGE);

        {
            // Admitted whatever origin the engine gives the program's own scheme.
            SCOPED_TRACE("desktop_unread from a page of origin " + evaluate(view, "self.origin").value_or("?"));
            const Settled unread = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 3 }))");
            EXPECT_EQ(unread.state, Settled::State::Resolved) << unread.value;
            EXPECT_EQ(unread.value, nullptr);
            EXPECT_FALSE(unread.undefined);
            ASSERT_TRUE(pump_until([&] { return badges.with_count(3) != nullptr; }, 5s));
            EXPECT_TRUE(badges.with_count(3)->visible);
            EXPECT_EQ(badges.with_count(3)->app_uri, "application://" + test_settings().identifier + ".desktop");
        }

        // Names are whole byte strings: a NUL does not end one.
        struct Refused {
            std::string written;  // in the page's script
            std::string name;
        };
        const std::vector<Refused> refused_names{
            {"frobnicate", "frobnicate"},
            {"plugin:updater|check", "plugin:updater|check"},
            {"desktop_unread\\u0000junk", std::string("desktop_unread\0junk", 19)},
        };
        for (const auto& [written, name] : refused_names) {
            SCOPED_TRACE(written);
            const Settled refused = settle(view, "__QUARN_INTERNALS__.invoke(\"" + written + "\", { count: 9 })");
            EXPECT_EQ(refused.state, Settled::State::Rejected) << refused.value;
            EXPECT_EQ(refused.value, refusal_of(name));
        }
        EXPECT_EQ(badges.with_count(9), nullptr);

        // Nothing but invoke leads to the native side.
        EXPECT_EQ(evaluate(view, "typeof window.webkit"), "\"undefined\"");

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

TEST(BridgeFromTheWeb, OnlyTheProductsThreeHostsOverHttpsGetTheCommands) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    struct Case {
        std::string address;
        bool admitted;
    };
    const std::vector<Case> cases{
        {"https://app.harlume.com/granted/inbox?tab=2#top", true},
        {"https://harlume.com/granted", true},
        {"https://www.harlume.com/granted", true},
        {"https://other.harlume.com/granted", false},
        {"https://evilharlume.com/granted", false},
        {"https://evil.example/granted", false},
    };
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        std::int64_t count = 100;
        for (const auto& [address, admitted] : cases) {
            SCOPED_TRACE(address);
            ++count;
            WebKitWebView* view = navigate_main(app, address);
            ASSERT_NE(view, nullptr);
            const Settled call = settle(view, "__QUARN_INTERNALS__.invoke(\"desktop_unread\", { count: " +
                                                  std::to_string(count) + " })");
            if (admitted) {
                EXPECT_EQ(call.state, Settled::State::Resolved) << call.value;
                EXPECT_EQ(call.value, nullptr);
                EXPECT_TRUE(pump_until([&] { return badges.with_count(count) != nullptr; }, 5s));
            } else {
                EXPECT_EQ(call.state, Settled::State::Rejected) << call.value;
                EXPECT_EQ(call.value, refusal_of("desktop_unread"));
                EXPECT_EQ(badges.with_count(count), nullptr);
            }
        }
    });
    EXPECT_EQ(code, 0);
}

// Documents inside the granted page that are not the web application's own: a foreign frame, a blob: document and
// an about:blank frame (both of the page's own origin).
TEST(BridgeFromTheWeb, FramesOfOtherAddressesInsideAGrantedPageAreRefused) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr);

        (void)evaluate(view, R"((() => {
  const foreign = document.createElement("iframe");
  foreign.src = "https://evil.example/frame-call";
  document.body.appendChild(foreign);
  const blob = document.createElement("iframe");
  blob.src = URL.createObjectURL(new Blob([)" + nlohmann::json("<!doctype html><script>" + std::string(FRAME_SCRIPT) +
                                                                "</script>").dump() + R"(], { type: "text/html" }));
  document.body.appendChild(blob);
  return true;
})())");
        ASSERT_TRUE(wait_for_script(view, "heard.length === 2")) << read(view, "heard");
        for (const auto& said : read(view, "heard")) {
            SCOPED_TRACE(said.dump());
            const std::string href = said.value("href", "");
            EXPECT_TRUE(href == "https://evil.example/frame-call" || href.starts_with("blob:https://app.harlume.com/"));
            EXPECT_EQ(said.value("rejected", nlohmann::json()), refusal_of("desktop_unread"));
        }

        const Settled blank = settle(view, R"((() => {
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  return frame.contentWindow.__QUARN_INTERNALS__.invoke("desktop_unread", { count: 41 });
})())");
        EXPECT_EQ(blank.state, Settled::State::Rejected) << blank.value;
        EXPECT_EQ(blank.value, refusal_of("desktop_unread"));
        pump_for(300ms);
        EXPECT_EQ(badges.with_count(41), nullptr);
    });
    EXPECT_EQ(code, 0);
}

// A pop-up that shows the very address of the main window is told apart from it: each call is answered, the main
// window's admitted, the pop-up's refused.
TEST(BridgeFromTheWeb, APopUpOnTheMainWindowsAddressIsRefusedAndTheMainWindowStillAnswered) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(evaluate(view, std::string("window.open(\"") + GRANTED + "\") !== null"), "true");
        WebKitWebView* popup = popup_view_at(view, GRANTED);
        ASSERT_NE(popup, nullptr);

        const Settled from_popup = settle(popup, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 51 }))");
        EXPECT_EQ(from_popup.state, Settled::State::Rejected) << from_popup.value;
        EXPECT_EQ(from_popup.value, refusal_of("desktop_unread"));
        const Settled from_main = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 52 }))");
        EXPECT_EQ(from_main.state, Settled::State::Resolved) << from_main.value;
        EXPECT_FALSE(from_main.undefined);
        EXPECT_TRUE(pump_until([&] { return badges.with_count(52) != nullptr; }, 5s));
        EXPECT_EQ(badges.with_count(51), nullptr);
    });
    EXPECT_EQ(code, 0);
}

// The granted page moves within itself while a navigation of its own is still pending: it is still the page that
// asks, and its call is answered.
TEST(BridgeFromTheWeb, AMoveWithinThePageWhileANavigationIsPendingIsStillAnswered) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr);
        const Settled moved = settle(view, R"(new Promise((done) => {
  location.href = "https://app.harlume.com/hang/next";
  setTimeout(() => {
    history.pushState(null, "", "/granted/moved");
    done(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 53 }));
  }, 300);
}))");
        EXPECT_NE(webkit_web_view_is_loading(view), FALSE) << "the navigation was to stay pending";
        EXPECT_EQ(moved.state, Settled::State::Resolved) << moved.value;
        EXPECT_FALSE(moved.undefined);
        EXPECT_TRUE(pump_until([&] { return badges.with_count(53) != nullptr; }, 5s));
    });
    EXPECT_EQ(code, 0);
}

// Pages that the back/forward cache brings back are the pages they were: Back and Forward between pages of the web
// application keep their calls admitted, and a foreign page that Forward brings back is refused. Every call is
// answered.
TEST(BridgeFromTheWeb, PagesBroughtBackByBackAndForwardAreTheirOwnCallers) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        const std::string first = "https://app.harlume.com/shown/first";
        const std::string second = "https://app.harlume.com/shown/second";
        const std::string foreign = "https://evil.example/shown/foreign";
        WebKitWebView* view = navigate_main(app, first);
        ASSERT_NE(view, nullptr);
        ASSERT_NE(navigate_main(app, second), nullptr);

        std::int64_t count = 200;
        // The main window goes Back or Forward to `address`, which the cache brings back; a call from it is answered.
        const auto brought_back = [&](bool back, const std::string& address) {
            SCOPED_TRACE((back ? "back to " : "forward to ") + address);
            back ? webkit_web_view_go_back(view) : webkit_web_view_go_forward(view);
            EXPECT_NE(main_view_at(address), nullptr);
            EXPECT_TRUE(wait_for_script(view, "window.shows && shows.length >= 2 && shows[shows.length - 1]"))
                << "not brought back from the cache: " << read(view, "window.shows");
            return settle(view, "__QUARN_INTERNALS__.invoke(\"desktop_unread\", { count: " + std::to_string(++count) +
                                    " })");
        };
        const auto admitted = [&](const Settled& call) {
            EXPECT_EQ(call.state, Settled::State::Resolved) << call.value;
            EXPECT_FALSE(call.undefined);
            EXPECT_TRUE(pump_until([&] { return badges.with_count(count) != nullptr; }, 5s)) << count;
        };
        admitted(brought_back(true, first));
        admitted(brought_back(false, second));
        // A Channel can be made there again.
        EXPECT_EQ(evaluate(view, "typeof new __QUARN_INTERNALS__.Channel().id"), "\"number\"");

        ASSERT_NE(navigate_main(app, foreign), nullptr);
        admitted(brought_back(true, second));
        const Settled refused = brought_back(false, foreign);
        EXPECT_EQ(refused.state, Settled::State::Rejected) << refused.value;
        EXPECT_EQ(refused.value, refusal_of("desktop_unread"));
        pump_for(300ms);
        EXPECT_EQ(badges.with_count(count), nullptr);
    });
    EXPECT_EQ(code, 0);
}

// A name is the whole of what the page wrote, lone surrogates included (UTF-8 has no form for them): it is refused
// as it stands, shown with U+FFFD, and never taken for the name it would be without them. In arguments, a key or a
// text with one carries U+FFFD in its place.
TEST(BridgeFromTheWeb, NamesWithALoneSurrogateAreRefusedWhole) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string written;  // in the page's script
        std::string shown;
    };
    const std::vector<Case> cases{
        {R"(desktop_unread\uD800)", "desktop_unread" + replacement},
        {R"(desktop_unrea\uD800d)", "desktop_unrea" + replacement + "d"},
        {R"(\uDC00desktop_unread)", replacement + "desktop_unread"},
        {R"(desktop_unread\uDBFF\uD800)", "desktop_unread" + replacement + replacement},
        {R"(plugin:updater\uD800|check)", "plugin:updater" + replacement + "|check"},
        {R"(desktop_unread\u0000\uD800)", std::string("desktop_unread\0", 15) + replacement},
    };
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr);
        for (const auto& [written, shown] : cases) {
            SCOPED_TRACE(written);
            const Settled call = settle(view, "__QUARN_INTERNALS__.invoke(\"" + written + "\", { count: 71 })");
            EXPECT_EQ(call.state, Settled::State::Rejected) << call.value;
            EXPECT_EQ(call.value, refusal_of(shown));
        }

        const Settled odd_key =
            settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { "count\uD800": 72 }))");
        EXPECT_EQ(odd_key.state, Settled::State::Rejected) << odd_key.value;
        EXPECT_EQ(odd_key.value, "invalid args `count` for command `desktop_unread`: command desktop_unread missing "
                                 "required key count");
        const Settled odd_text = settle(
            view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 73, note: "\uDC00", "\uD800": 1 }))");
        EXPECT_EQ(odd_text.state, Settled::State::Resolved) << odd_text.value;
        EXPECT_TRUE(pump_until([&] { return badges.with_count(73) != nullptr; }, 5s));
        pump_for(300ms);
        EXPECT_EQ(badges.with_count(71), nullptr);
        EXPECT_EQ(badges.with_count(72), nullptr);
    });
    EXPECT_EQ(code, 0);
}

// A sandbox makes a document untrusted: a page of the web application sent with a sandboxing policy, and a sandboxed
// frame of its address inside the application's page or a foreign one, run in an opaque origin and are refused; the
// same frames without the sandbox are judged by their address.
TEST(BridgeFromTheWeb, SandboxedDocumentsOnGrantedAddressesAreRefused) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        {
            SCOPED_TRACE("a sandboxing policy");
            WebKitWebView* view = navigate_main(app, "https://app.harlume.com/sandboxed");
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(evaluate(view, "self.origin"), "\"null\"");
            const Settled call = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 81 }))");
            EXPECT_EQ(call.state, Settled::State::Rejected) << call.value;
            EXPECT_EQ(call.value, refusal_of("desktop_unread"));
        }
        for (const std::string parent : {GRANTED, "https://evil.example/granted"}) {
            SCOPED_TRACE("frames inside " + parent);
            WebKitWebView* view = navigate_main(app, parent);
            ASSERT_NE(view, nullptr);
            (void)evaluate(view, R"((() => {
  for (const sandbox of [true, false]) {
    const frame = document.createElement("iframe");
    if (sandbox) frame.setAttribute("sandbox", "allow-scripts");
    frame.src = "https://app.harlume.com/frame-call?" + (sandbox ? "sandboxed" : "plain");
    document.body.appendChild(frame);
  }
  return true;
})())");
            ASSERT_TRUE(wait_for_script(view, "heard.length === 2")) << read(view, "heard");
            for (const auto& said : read(view, "heard")) {
                SCOPED_TRACE(said.dump());
                if (said.value("href", "").ends_with("?sandboxed")) {
                    EXPECT_EQ(said.value("rejected", nlohmann::json()), refusal_of("desktop_unread"));
                } else {
                    EXPECT_EQ(said.value("resolved", nlohmann::json("none")), nullptr);
                }
            }
        }
        pump_for(300ms);
        EXPECT_EQ(badges.with_count(81), nullptr);
    });
    EXPECT_EQ(code, 0);
}

// Elements named after the document's address or the window's origin shadow them for the page, not for the bridge:
// the page is known by its own address and admitted.
TEST(BridgeFromTheWeb, ElementsThatShadowTheAddressDoNotSilenceThePage) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, "https://app.harlume.com/clobbered");
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(evaluate(view, "typeof document.URL"), "\"object\"") << "the page's elements shadow nothing";
        const Settled call = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 82 }))");
        EXPECT_EQ(call.state, Settled::State::Resolved) << call.value;
        EXPECT_FALSE(call.undefined);
        EXPECT_TRUE(pump_until([&] { return badges.with_count(82) != nullptr; }, 5s));
    });
    EXPECT_EQ(code, 0);
}

TEST(BridgeAttacks, AForeignFrameThatPoisonsItsPopUpGetsNothingAndNeverSeesTheKey) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr);
        (void)evaluate(view, R"((() => {
  const frame = document.createElement("iframe");
  frame.src = "https://evil.example/attack-frame";
  document.body.appendChild(frame);
  return true;
})())");
        WebKitWebView* popup = popup_view_at(view, "https://evil.example/attack-popup");
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(wait_for_script(popup, "window.report && report.done && report.calls.length >= 1"))
            << read(popup, "window.report");
        pump_for(500ms);
        const auto report = read(popup, "report");
        SCOPED_TRACE(report.dump());

        EXPECT_FALSE(report.value("handler", true)) << "the page reached a message handler";
        const std::string key = app.inner()->invoke_key;
        ASSERT_FALSE(key.empty());
        EXPECT_FALSE(report.dump().contains(key)) << "the page learnt the key";
        EXPECT_FALSE(report["strings"].empty()) << "the rewritten built-ins caught nothing";
        for (const auto& call : report["calls"]) {
            EXPECT_EQ(call, nlohmann::json({{"rejected", refusal_of("desktop_unread")}}));
        }
        for (const std::int64_t count : {41, 42, 43, 44}) EXPECT_EQ(badges.with_count(count), nullptr) << count;
        // The granted page itself is still served.
        const Settled own = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 49 }))");
        EXPECT_EQ(own.state, Settled::State::Resolved) << own.value;
    });
    EXPECT_EQ(code, 0);
}

TEST(BridgeAttacks, AForeignPageThatSendsTheMainWindowToTheProductGetsNothingThroughWhatItKept) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        ASSERT_NE(navigate_main(app, GRANTED), nullptr);  // leave to open windows without a click, from here on
        WebKitWebView* view = navigate_main(app, "https://evil.example/attack-main", GRANTED);
        ASSERT_NE(view, nullptr);
        WebKitWebView* helper = popup_view_at(view, "https://evil.example/attack-helper");
        ASSERT_NE(helper, nullptr);

        const Settled kept = settle(helper, R"((async () => kept("desktop_unread", { count: 61 }))())");
        EXPECT_EQ(kept.state, Settled::State::Rejected) << kept.value;
        EXPECT_EQ(kept.value, refusal_of("desktop_unread"));
        const Settled own = settle(helper, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 62 }))");
        EXPECT_EQ(own.state, Settled::State::Rejected) << own.value;
        EXPECT_EQ(own.value, refusal_of("desktop_unread"));
        EXPECT_EQ(evaluate(helper, "typeof window.webkit"), "\"undefined\"");
        pump_for(300ms);
        EXPECT_EQ(badges.with_count(61), nullptr);
        EXPECT_EQ(badges.with_count(62), nullptr);

        // The web application's page that the main window now shows is served as usual.
        const Settled granted = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 63 }))");
        EXPECT_EQ(granted.state, Settled::State::Resolved) << granted.value;
    });
    EXPECT_EQ(code, 0);
}

// Bridge functions kept from documents that are gone (a frame removed, a frame sent elsewhere) belong to no page:
// their calls are refused at once (invoke throws the refusal) and no channel can be made with them.
TEST(BridgeAttacks, FunctionsKeptFromDocumentsThatAreGoneAreRefused) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr);
        (void)evaluate(view, R"((() => {
  window.frames_ = ["removed", "moved"].map((name) => {
    const frame = document.createElement("iframe");
    frame.src = "https://app.harlume.com/granted/" + name;
    document.body.appendChild(frame);
    return frame;
  });
  return true;
})())");
        // Each frame at its own page (its first, empty document shares its global object with that page).
        ASSERT_TRUE(wait_for_script(view, R"(frames_.every((frame) => frame.contentWindow.__QUARN_INTERNALS__ &&
                                                    frame.contentWindow.location.pathname.startsWith("/granted/") &&
                                                    frame.contentDocument.readyState === "complete"))"));
        (void)evaluate(view, R"((() => {
  window.kept = frames_.map((frame) => frame.contentWindow.__QUARN_INTERNALS__);
  frames_[0].remove();
  frames_[1].src = "https://app.harlume.com/granted/elsewhere";
  return true;
})())");
        ASSERT_TRUE(wait_for_script(view, R"(frames_[1].contentWindow.location.pathname === "/granted/elsewhere" &&
                                             frames_[1].contentDocument.readyState === "complete")"));
        for (const int index : {0, 1}) {
            SCOPED_TRACE(index == 0 ? "removed" : "moved");
            const Settled call = settle(view, "(async () => kept[" + std::to_string(index) +
                                                  "].invoke(\"desktop_unread\", { count: " +
                                                  std::to_string(91 + index) + " }))()");
            EXPECT_EQ(call.state, Settled::State::Rejected) << call.value;
            EXPECT_EQ(call.value, refusal_of("desktop_unread"));
            EXPECT_EQ(evaluate(view, "(() => { try { new kept[" + std::to_string(index) +
                                         "].Channel(); return 'made'; } catch (error) { return 'threw'; } })()"),
                      "\"threw\"");
        }
        // The frame's new document has its own bridge.
        const Settled own =
            settle(view, R"(frames_[1].contentWindow.__QUARN_INTERNALS__.invoke("desktop_unread", { count: 93 }))");
        EXPECT_EQ(own.state, Settled::State::Resolved) << own.value;
        pump_for(300ms);
        EXPECT_EQ(badges.with_count(91), nullptr);
        EXPECT_EQ(badges.with_count(92), nullptr);
    });
    EXPECT_EQ(code, 0);
}

// A foreign page in the main window that makes a great many channels: the next page arrives as after any other page,
// and its own calls and channels work.
TEST(BridgeAttacks, AForeignPageWithAGreatManyChannelsDoesNotHoldUpTheNextPage) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        WebKitWebView* foreign = navigate_main(app, "https://evil.example/granted");
        ASSERT_NE(foreign, nullptr);
        EXPECT_EQ(evaluate(foreign, R"((() => {
  const Channel = __QUARN_INTERNALS__.Channel;
  const first = new Channel();
  let last = first;
  for (let i = 1; i < 300000; i++) last = new Channel();
  return last.id - first.id;
})())",
                           60s),
                  "299999");

        WebKitWebView* view = navigate_main(app, GRANTED);
        ASSERT_NE(view, nullptr) << "the page after 300,000 channels did not arrive";
        EXPECT_EQ(evaluate(view, "typeof new __QUARN_INTERNALS__.Channel().id"), "\"number\"");
        const Settled call = settle(view, R"(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 74 }))");
        EXPECT_EQ(call.state, Settled::State::Resolved) << call.value;
        EXPECT_TRUE(pump_until([&] { return badges.with_count(74) != nullptr; }, 5s));
    });
    EXPECT_EQ(code, 0);
}

TEST(BridgeAttacks, APageThatClaimsTheProductsOriginGetsNothing) {
    REQUIRE_NETWORK();
    BadgeSignals badges;
    ASSERT_TRUE(badges.subscribed());
    const int code = run_program(harlume::config::ASSET_TABLE, [&](const quarn::AppHandle& app) {
        ASSERT_NE(main_view_at(START_PAGE), nullptr);
        const auto window = app.get_webview_window("main");
        ASSERT_TRUE(window.has_value());
        WebKitWebView* view = navigate_main(app, "https://evil.example/forged", "https://evil.example/dashboard");
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_for_script(view, "window.report && window.report.done"));
        const auto parsed = read(view, "window.report");
        EXPECT_EQ(parsed["claimed"], nlohmann::json({{"rejected", refusal_of("desktop_unread")}})) << parsed;

        // A navigation to the product's address that has not arrived yet: until it does, the page is the one that
        // asks.
        {
            SCOPED_TRACE("while a navigation to the product is pending");
            const Settled pending = settle(view, R"(new Promise((done) => {
  location.href = "https://app.harlume.com/hang/dashboard";
  setTimeout(() => done(__QUARN_INTERNALS__.invoke("desktop_unread", { count: 8 })), 500);
}))");
            EXPECT_NE(webkit_web_view_is_loading(view), FALSE) << "the navigation was to stay pending";
            EXPECT_EQ(pending.state, Settled::State::Rejected) << pending.value;
            EXPECT_EQ(pending.value, refusal_of("desktop_unread"));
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
        }
        pump_for(500ms);
        for (const std::int64_t count : {6, 7, 8}) EXPECT_EQ(badges.with_count(count), nullptr) << count;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The namespaces first, before any thread exists; no proxy from the environment.
    testnet::isolate();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    const harlume::gui_testing::PrivateHome home;
    ::setenv("LANGUAGE", "en", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
