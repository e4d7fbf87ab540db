// The GTK backend on a real display (Xvfb) and session bus: the loop, windows and their web views, the asset
// scheme, the page-command bridge, pop-ups, menus and the tray, notifications and the dock badge.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_inner.h"
#include "gtk_backend.h"
#include "gtk_test_support.h"
#include "gtk_tray.h"
#include "quarn/app.h"

namespace quarn::gtk {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::find_window;
using testing::make_context;
using testing::pump_for;
using testing::pump_until;
using testing::web_view_of;

// The page's `respond` closures are kept with the request, so a test can answer later or not at all.
struct Recorded {
    // Holds every page command in arrival order. `on_ipc` pushes each one only after the test's
    // `answer` has run, so a request left unanswered keeps a live `respond` for later.
    std::vector<IpcRequest> requests;
    // Holds every window event in order, close requests included, whether or not they were
    // prevented.
    std::vector<WindowEvent> events;
    // Holds the href of each pop-up the page asked for, whether `on_new_window` allowed or denied
    // it.
    std::vector<std::string> new_windows;

    // Returns the first request whose command equals `command` in every byte. A string_view
    // compares length too, so "ping" does not match "ping\0junk". Returns nullptr when none
    // matches. A later push_back may reallocate `requests`, so the pointer is used before more
    // pumping.
    [[nodiscard]] const IpcRequest* find(std::string_view command) const {
        for (const auto& request : requests) {
            if (request.command == command) return &request;
        }
        return nullptr;
    }
    // Counts the recorded events holding alternative `Event`; for example,
    // `count<WindowEventDestroyed>()` is 1 after one allowed close.
    template <class Event>
    [[nodiscard]] std::size_t count() const {
        // count_if yields a signed difference; it is cast to size_t because that is what the tests
        // compare against.
        return static_cast<std::size_t>(std::ranges::count_if(
            events, [](const WindowEvent& event) { return std::holds_alternative<Event>(event); }));
    }
};

// Fixture for tests that drive one backend directly. `start` must run before `open_window`,
// because `open_window` uses `backend_`. `TearDown` releases the window before the backend that
// made it. Everything the callbacks see is recorded in `seen_`.
class GtkBackendTest : public ::testing::Test {
protected:
    // Builds a context whose pages are keyed by path, such as "/index.html", then a fresh backend.
    // Init must succeed, and its error message is printed with the failed assertion.
    void start(std::map<std::string, std::string> pages) {
        context_ = make_context(std::move(pages));
        backend_ = detail::make_backend();
        auto ready = backend_->init(context_);
        ASSERT_TRUE(ready) << ready.error().message;
    }

    // The window goes first, then the backend. The 50 ms pump lets main-loop work queued by their
    // destruction run inside this test, not in the next one.
    void TearDown() override {
        window_.reset();
        backend_.reset();
        pump_for(50ms);
    }

    // A window "main" showing `path`; page commands are answered by `answer` (or kept unanswered).
    std::unique_ptr<detail::WindowBackend> open_window(std::string title, WebviewUrl url,
                                                        std::function<void(IpcRequest&)> answer = {}) {
        // Label "main" is what every request from this window reports as both window and web-view
        // label. The 400x300 minimum is what the resize test checks clamping against.
        WebviewWindowBuilder::Spec spec;
        spec.label = "main";
        spec.url = std::move(url);
        spec.title = std::move(title);
        spec.inner_size = {640, 400};
        spec.min_inner_size = LogicalSize{400, 300};
        detail::WindowCallbacks callbacks;
        // Every request is expected to carry this key. The hostile-page test checks that no string
        // reachable from page code equals it.
        callbacks.invoke_key = "0123456789abcdef";
        // A close request is prevented before it is recorded, and only while `prevent_close_` is
        // set. Either way the event is kept in `seen_.events`.
        callbacks.on_event = [this](const WindowEvent& event) {
            if (const auto* close = std::get_if<WindowEventCloseRequested>(&event); close && prevent_close_) {
                close->prevent_close();
            }
            seen_.events.push_back(event);
        };
        callbacks.on_new_window = [this](const url::Url& address, const NewWindowFeatures&) {
            seen_.new_windows.push_back(address.href());
            return address.hostname() == "deny.example" ? NewWindowResponse::Deny : NewWindowResponse::Allow;
        };
        // `answer` runs while the request is still owned here, so it can respond at once. The
        // request is then moved into `seen_` with whatever respond state it has left.
        callbacks.on_ipc = [this, answer = std::move(answer)](IpcRequest request) {
            if (answer) answer(request);
            seen_.requests.push_back(std::move(request));
        };
        // EXPECT rather than ASSERT lets this helper return a value; on failure it hands back
        // nullptr, and the caller's use of the window fails.
        auto created = backend_->create_window(spec, std::move(callbacks));
        EXPECT_TRUE(created);
        return created ? std::move(*created) : nullptr;
    }

    // Filled by `start`; a second `start` replaces it along with `backend_`.
    Context context_;
    std::unique_ptr<detail::Backend> backend_;
    std::unique_ptr<detail::WindowBackend> window_;
    Recorded seen_;
    // Read afresh at each close request, so a test can flip it between two closes of the same
    // window.
    bool prevent_close_ = false;
};

// Counts top-level GTK windows that hold a web view, which separates pages from other top-levels.
// Only the list from gtk_window_list_toplevels is freed afterwards, not the windows.
[[nodiscard]] std::size_t web_view_windows() {
    GList* toplevels = gtk_window_list_toplevels();
    std::size_t count = 0;
    for (GList* entry = toplevels; entry != nullptr; entry = entry->next) {
        if (web_view_of(static_cast<GtkWindow*>(entry->data)) != nullptr) ++count;
    }
    g_list_free(toplevels);
    return count;
}

// Posts from a foreign thread run on the loop in posting order. SIGTERM reaches the system-quit
// handler, and once `run` has returned, `post` refuses work.
TEST_F(GtkBackendTest, LoopRunsPostedTasksInOrderAndEndsOnSystemQuit) {
    start({});
    std::vector<int> order;
    bool quit_asked = false;
    // `run` returns only because this handler calls `quit`; a handler that just noted the signal
    // would leave the loop running.
    backend_->on_system_quit([&] {
        quit_asked = true;
        backend_->quit();
    });
    std::thread poster;
    // The poster thread is started from `run`'s callback, so all 201 posts happen while the loop
    // is alive.
    backend_->run([&] {
        poster = std::thread([&] {
            // `i` is captured by value so each task pushes its own number; `order` is shared by
            // reference. Each `post` must report success.
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(backend_->post([&order, i] { order.push_back(i); }));
            // Posted last, after the 200 numbered tasks, so in-order running means all of them are
            // done before the signal is raised.
            EXPECT_TRUE(backend_->post([] { std::raise(SIGTERM); }));
        });
    });
    // Joined only after `run` has returned; by then the thread has finished posting.
    poster.join();
    EXPECT_TRUE(quit_asked);
    ASSERT_EQ(order.size(), 200U);
    EXPECT_TRUE(std::ranges::is_sorted(order));
    // After the loop has ended, `post` reports failure rather than queueing a task that would
    // never run.
    EXPECT_FALSE(backend_->post([] {}));
}

// Exercises the page-side bridge: a non-string name is refused on the page, a name containing NUL
// travels whole, typed arrays travel as bytes, and a report records what page code can see.
constexpr const char* kBridgePage = R"(<!doctype html><html><head><title>Grüße</title></head><body><script>
const I = window.__QUARN_INTERNALS__;
const notAName = I.invoke(5).then(() => "resolved", (reason) => reason);
I.invoke("ping\u0000junk", { n: 5 });
(async () => {
  const report = { language: navigator.language, title: document.title, frozen: Object.isFrozen(I),
                   replaceable: delete window.__QUARN_INTERNALS__,
                   handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarn) };
  report.resolved = await I.invoke("ping", { n: 1 });
  try { await I.invoke("refuse"); report.rejected = "resolved"; } catch (e) { report.rejected = e; }
  report.bytes = await I.invoke("bytes", new Uint8Array([1, 2, 255]));
  report.notAName = await notAName;
  await I.invoke("report", report);
})();
</script></body></html>)";

// The answer function gives ping {pong: n+1}, rejects refuse with "not allowed", answers bytes
// with the byte count, and accepts report. It leaves nothing unanswered.
TEST_F(GtkBackendTest, BridgeCarriesPageCommandsAndAnswers) {
    start({{"/index.html", kBridgePage}});
    window_ = open_window("Bridge", WebviewUrlApp{"index.html"}, [](IpcRequest& request) {
        if (request.command == "ping") {
            const auto& body = std::get<nlohmann::json>(request.body);
            request.respond(true, {{"pong", body.value("n", 0) + 1}});
        } else if (request.command == "refuse") {
            request.respond(false, "not allowed");
        } else if (request.command == "bytes") {
            request.respond(true, std::get<std::vector<std::uint8_t>>(request.body).size());
        } else if (request.command == "report") {
            request.respond(true, true);
        }
    });
    // The page sends report only after awaiting ping, refuse and bytes, so once it arrives every
    // earlier request has been recorded.
    ASSERT_TRUE(pump_until([&] { return seen_.find("report") != nullptr; }));

    const IpcRequest* ping = seen_.find("ping");
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->window_label, "main");
    EXPECT_EQ(ping->webview_label, "main");
    // A page loaded from the app's own asset scheme is known by that scheme's address for
    // "index.html".
    EXPECT_EQ(ping->page_url, "quarn://localhost/index.html");
    EXPECT_EQ(ping->invoke_key, "0123456789abcdef");
    // This request came through the message bridge, not the bridge scheme.
    EXPECT_FALSE(ping->over_bridge_scheme);
    EXPECT_EQ(std::get<nlohmann::json>(ping->body), nlohmann::json({{"n", 1}}));

    // A Uint8Array argument arrives as a byte vector rather than JSON, keeping 255 as one byte.
    const IpcRequest* bytes = seen_.find("bytes");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->body), (std::vector<std::uint8_t>{1, 2, 255}));

    // A name is every byte of it; a command that is not a name never arrives, and is answered.
    const IpcRequest* nul = seen_.find(std::string_view("ping\0junk", 9));
    ASSERT_NE(nul, nullptr);
    EXPECT_EQ(nul->command, std::string("ping\0junk", 9));
    // Counts to five: "ping\0junk", "ping", "refuse", "bytes" and "report". The invoke(5) call
    // never reached the native side.
    EXPECT_EQ(seen_.requests.size(), 5U);

    // Copied out so the checks below do not depend on the request pointer staying valid.
    const auto report = std::get<nlohmann::json>(seen_.find("report")->body);
    EXPECT_EQ(report["resolved"], nlohmann::json({{"pong", 2}}));
    EXPECT_EQ(report["rejected"], "not allowed");
    EXPECT_EQ(report["bytes"], 3);
    // invoke(5) is rejected on the page, and notAName's rejection handler turns the reason into
    // the resolved value, so the report holds the message itself.
    EXPECT_EQ(report["notAName"], "a command name is a string");
    // "nl" comes from LANGUAGE, which main sets before any test runs.
    EXPECT_EQ(report["language"], "nl");
    EXPECT_EQ(report["title"], "Grüße");
    EXPECT_EQ(report["frozen"], true);
    EXPECT_EQ(report["replaceable"], false);
    // A reachable message handler by that name would let page code post to the native side without
    // going through invoke.
    EXPECT_EQ(report["handler"], false) << "a page could post to the native side past invoke";
}

// A page that rewrites the built-ins and puts setters and getters on the prototypes before it calls invoke, and
// records every string it finds on whatever its code is handed, then reports them all.
constexpr const char* kHostilePage = R"(<!doctype html><script>
"use strict";
const I = window.__QUARN_INTERNALS__;
const invoke = I.invoke, freeze = Object.freeze;
const apply = Reflect.apply, construct = Reflect.construct, names = Reflect.ownKeys,
      describe = Reflect.getOwnPropertyDescriptor, define = Reflect.defineProperty,
      setPrototype = Reflect.setPrototypeOf, add = Set.prototype.add;
const found = new Set();
function grab(value) {
  if (typeof value === "string") { apply(add, found, [value]); return; }
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return;
  try {
    const keys = names(value);
    for (let i = 0; i < keys.length; i++) {
      const property = describe(value, keys[i]);
      if (property !== undefined && typeof property.value === "string") apply(add, found, [property.value]);
    }
  } catch (error) {}
}
function spy(object, name) {
  const original = object[name];
  const wrapper = function (...rest) {
    grab(this);
    for (let i = 0; i < rest.length; i++) grab(rest[i]);
    return new.target ? construct(original, rest, new.target === wrapper ? original : new.target)
                      : apply(original, this, rest);
  };
  // A constructor's stand-in keeps its static functions and instanceof.
  setPrototype(wrapper, original);
  define(wrapper, "prototype", { __proto__: null, value: original.prototype });
  define(object, name, { __proto__: null, value: wrapper, writable: true, configurable: true });
}
function trap(object, name) {
  define(object, name, { __proto__: null, configurable: true,
    get() { grab(this); return undefined; },
    set(value) {
      grab(this); grab(value);
      define(this, name, { __proto__: null, value, writable: true, enumerable: true, configurable: true });
    } });
}
const source = new Uint8Array([9, 1, 2, 255]);
const slice = source.subarray(1), buffer = source.buffer.slice(1), view = new DataView(source.buffer, 1, 3);
const typedArray = Object.getPrototypeOf(Uint8Array.prototype);

// The page's own check that its traps see what is assigned.
const decoy = { key: "decoy-key" };
for (const name of ["bytes", "key", "cmd", "payload", "href", "then", "get", "set", "value", "writable",
                    "enumerable", "configurable", "toJSON", "ok", "buffer", "0", "1", "2", "3"]) {
  trap(Object.prototype, name);
  trap(Array.prototype, name);
}
decoy.bytes = true;
for (const [object, list] of [
    [Object, ["freeze", "defineProperty", "defineProperties", "create", "assign", "keys", "getPrototypeOf",
              "getOwnPropertyDescriptor"]],
    [JSON, ["stringify", "parse"]], [Array, ["from", "of", "isArray"]],
    [Array.prototype, ["push", "slice", "map", "forEach", "concat", "join", Symbol.iterator]],
    [Promise, ["resolve", "reject", "all"]], [Promise.prototype, ["then", "catch", "finally"]],
    [Function.prototype, ["call", "apply", "bind"]], [ArrayBuffer, ["isView", Symbol.hasInstance]],
    [typedArray, [Symbol.iterator, "subarray"]],
    [window, ["Promise", "ArrayBuffer", "Uint8Array", "DataView", "Object", "Array", "JSON"]]]) {
  for (let i = 0; i < list.length; i++) spy(object, list[i]);
}

const attempt = (command, args) => { try { return I.invoke(command, args); } catch (error) { return String(error); } };
const calls = [attempt("json", { n: 1 }), attempt("slice", slice), attempt("buffer", buffer), attempt("view", view)];
const strings = [];
for (const candidate of found) define(strings, strings.length, { __proto__: null, value: candidate, enumerable: true,
                                                                 writable: true, configurable: true });
invoke("tried", freeze({ __proto__: null, strings }));
(async () => {
  const report = { json: await calls[0], slice: await calls[1], buffer: await calls[2], view: await calls[3] };
  await I.invoke("report", report);
})();
</script>)";

// The answer echoes bytes as bytes and anything else as JSON. The checks then show the page's
// traps worked on its own decoy yet never saw the key, and that every call still carried it.
TEST_F(GtkBackendTest, TheKeyStaysHiddenFromAPageThatRewritesTheBuiltIns) {
    start({{"/index.html", kHostilePage}});
    window_ = open_window("Hostile", WebviewUrlApp{"index.html"}, [](IpcRequest& request) {
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&request.body)) {
            request.respond(true, *bytes);
        } else {
            request.respond(true, std::get<nlohmann::json>(request.body));
        }
    });
    // "tried" is sent after the four calls, listing every string the page's traps collected.
    ASSERT_TRUE(pump_until([&] { return seen_.find("tried") != nullptr; }));

    std::vector<std::string> tried;
    for (const auto& candidate : std::get<nlohmann::json>(seen_.find("tried")->body)["strings"]) {
        tried.push_back(candidate.get<std::string>());
    }
    // This proves the traps record assigned values; without it, an empty list would show nothing
    // about the key.
    EXPECT_NE(std::ranges::find(tried, "decoy-key"), tried.end()) << "the page's traps caught nothing";
    EXPECT_EQ(std::ranges::find(tried, "0123456789abcdef"), tried.end()) << "the page learnt the key";

    // The calls still work, bytes from an offset included.
    ASSERT_TRUE(pump_until([&] { return seen_.find("report") != nullptr; }));
    // The source array is 9,1,2,255 and each binary argument starts at offset 1. Each must arrive
    // as exactly 1,2,255, so a leading 9 would mean the offset was ignored.
    for (const char* command : {"json", "slice", "buffer", "view", "report"}) {
        SCOPED_TRACE(command);
        const IpcRequest* request = seen_.find(command);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->invoke_key, "0123456789abcdef");
        if (std::string_view(command) != "json" && std::string_view(command) != "report") {
            EXPECT_EQ(std::get<std::vector<std::uint8_t>>(request->body), (std::vector<std::uint8_t>{1, 2, 255}));
        }
    }
    // Byte answers reach the page as plain arrays, which is why slice and view read back as JSON
    // [1,2,255].
    const auto report = std::get<nlohmann::json>(seen_.find("report")->body);
    EXPECT_EQ(report["json"], nlohmann::json({{"n", 1}}));
    EXPECT_EQ(report["slice"], nlohmann::json({1, 2, 255}));
    EXPECT_EQ(report["view"], nlohmann::json({1, 2, 255}));
}

// A known asset is served with status 200 and its body. A path with no asset makes the fetch
// itself fail, so the page reports "failed", not a status code.
TEST_F(GtkBackendTest, AssetSchemeServesKnownFilesAndFailsMissingOnes) {
    start({{"/page.html", R"(<!doctype html><script>
const outcome = (address) => fetch(address).then(
  async (response) => response.status + " " + (await response.text()), () => "failed");
Promise.all([outcome("quarn://localhost/data.json"), outcome("quarn://localhost/nothing")])
  .then(([found, missing]) => window.__QUARN_INTERNALS__.invoke("fetched", { found, missing }));
</script>)"},
           {"/data.json", R"({"a":1})"}});
    window_ = open_window("Assets", WebviewUrlApp{"page.html"});
    ASSERT_TRUE(pump_until([&] { return seen_.find("fetched") != nullptr; }));
    const auto& body = std::get<nlohmann::json>(seen_.find("fetched")->body);
    // The page joins status and body with a space: 200 and {"a":1} give the text checked here.
    EXPECT_EQ(body["found"], R"(200 {"a":1})");
    EXPECT_EQ(body["missing"], "failed");
}

// A remote page that sets location.href to the app scheme stays where it is. Its timed call still
// comes from the remote address, and the program's own `navigate` does reach the local page.
TEST_F(GtkBackendTest, OnlyTheProgramLeadsFromARemotePageToTheApplicationsOwnPages) {
    testing::HttpServer server({{"/remote", {"text/html", R"(<!doctype html><script>
location.href = "quarn://localhost/index.html";
setTimeout(() => window.__QUARN_INTERNALS__.invoke("still-remote"), 500);
</script>)"}}});
    start({{"/index.html", "<!doctype html><script>window.__QUARN_INTERNALS__.invoke('local-page')</script>"}});
    window_ = open_window("Remote", *url::Url::parse(server.base() + "/remote"));
    // After the first request, another 200 ms gives a local-page call time to arrive if the
    // redirect had gone through.
    ASSERT_TRUE(pump_until([&] { return !seen_.requests.empty(); }));
    pump_for(200ms);
    // Exactly one request, and it is still-remote, so the local page never ran.
    ASSERT_EQ(seen_.requests.size(), 1U);
    EXPECT_EQ(seen_.requests.front().command, "still-remote");
    EXPECT_EQ(seen_.requests.front().page_url, server.base() + "/remote");

    // The program itself still can.
    ASSERT_TRUE(window_->navigate(*url::Url::parse("quarn://localhost/index.html")));
    // The local page's own call proves the program-started navigation loaded it.
    ASSERT_TRUE(pump_until([&] { return seen_.find("local-page") != nullptr; }));
    EXPECT_EQ(seen_.find("local-page")->page_url, "quarn://localhost/index.html");
}

// Accepts connections (the kernel does) and never answers: a load of its address stays pending.
class SilentListener {
public:
    // Binds a zeroed address with the loopback host, so port 0 lets the kernel pick a free port.
    // getsockname then reads that port back. Any failing step aborts the run.
    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 16) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        // sin_port is in network byte order, so it is converted before use in `base`.
        port_ = ntohs(address.sin_port);
    }
    // Closes the listening socket, dropping any queued connections that were never accepted.
    ~SilentListener() { ::close(socket_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Created by the member initializer before the constructor body runs, which is why the
    // constructor can test it for failure.
    int socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port_ = 0;
};

// While a load the program started is pending, the view already reports the new address; the page that runs is still
// the old one, and is known by the address it committed (and moved to within itself), whatever its messages claim.
TEST_F(GtkBackendTest, APageIsKnownByItsCommittedAddressWhileTheProgramLoadsAnother) {
    // The old page comes from `server`. The new load goes to `silent`, which never answers, so it
    // stays pending for the whole test.
    testing::HttpServer server({{"/page", {"text/html", "<!doctype html><title>old</title>"}}});
    const SilentListener silent;
    start({});
    window_ = open_window("Committed", *url::Url::parse(server.base() + "/page"));
    WebKitWebView* view = web_view_of(find_window("Committed"));
    ASSERT_NE(view, nullptr);
    // Waits for the first load to finish before the page is scripted.
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(view) == FALSE; }));
    (void)evaluate(view, "history.pushState(null, '', '/moved'), __QUARN_INTERNALS__.invoke('moved'), true");
    // The pushState to /moved came before the invoke, so the call is known by the moved address.
    ASSERT_TRUE(pump_until([&] { return seen_.find("moved") != nullptr; }));
    EXPECT_EQ(seen_.find("moved")->page_url, server.base() + "/moved");

    // Navigates to a listener that accepts and never replies, so no commit happens.
    const std::string next = silent.base() + "/next";
    ASSERT_TRUE(window_->navigate(*url::Url::parse(next)));
    // `url()` already reports the requested address while the load is pending.
    EXPECT_EQ(window_->url(), next);
    (void)evaluate(view, "__QUARN_INTERNALS__.invoke('old-page'), true");
    // The call comes from the still-running old page, so it is credited to /moved, not to the
    // pending address.
    ASSERT_TRUE(pump_until([&] { return seen_.find("old-page") != nullptr; }, 5s));
    EXPECT_EQ(seen_.find("old-page")->page_url, server.base() + "/moved");
    // The page moves within itself while the load is still pending: its calls follow it.
    (void)evaluate(view, "history.pushState(null, '', '/again'), __QUARN_INTERNALS__.invoke('pushed'), true");
    ASSERT_TRUE(pump_until([&] { return seen_.find("pushed") != nullptr; }, 5s));
    EXPECT_EQ(seen_.find("pushed")->page_url, server.base() + "/again");
    // Confirms that both checks above ran while the load was still pending.
    EXPECT_NE(webkit_web_view_is_loading(view), FALSE) << "the load was to stay pending";
}

// An evaluation whose wait gave up may still be answered later: the answer lands nowhere that matters.
TEST_F(GtkBackendTest, AnEvaluationAnsweredAfterItsWaitEndedIsHarmless) {
    // The first evaluation spins for 800 ms but is waited on for only 100 ms, so it yields
    // nullopt. Its answer arrives while the loop pumps, and a later evaluation still gets its own
    // result.
    start({{"/index.html", "<!doctype html><title>Late</title>"}});
    window_ = open_window("Late", WebviewUrlApp{"index.html"});
    WebKitWebView* view = web_view_of(find_window("Late"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(view) == FALSE; }));
    EXPECT_EQ(evaluate(view, "(() => { const until = Date.now() + 800; while (Date.now() < until) {} return 1; })()",
                       100ms),
              std::nullopt);
    // 1500 ms is well past the 800 ms spin, so the abandoned answer is delivered during this pump.
    pump_for(1500ms);  // the late answer arrives while the loop runs for something else
    // Results come back as JSON text, so the string 'on time' reads as quoted "on time".
    EXPECT_EQ(evaluate(view, "'on time'"), "\"on time\"");
}

// With no handler for the scheme, `open_url` fails with "could not open <url>: " followed by the
// cause.
TEST_F(GtkBackendTest, OpenUrlFailsWhenNoApplicationHandlesTheScheme) {
    start({});
    const auto opened = backend_->open_url("harlume-test-unknown-scheme://x");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with("could not open harlume-test-unknown-scheme://x: "))
        << opened.error().message;
}

// The start page fetches the favicon with a time-stamped ping query. On success it replaces itself
// with the dashboard; on failure it reports offline.
TEST_F(GtkBackendTest, StartPagePingsTheServiceThenReplacesItself) {
    testing::HttpServer server({
        {"/favicon.ico", {"image/x-icon", "ico"}},
        {"/dashboard", {"text/html", "<!doctype html><script>window.__QUARN_INTERNALS__.invoke('arrived')</script>"}},
    });
    const std::string start_page = R"(<!doctype html><meta charset="utf-8"><script>
const BASE = ")" + server.base() + R"(";
fetch(BASE + "/favicon.ico?ping=" + Date.now(), { mode: "no-cors", cache: "no-store" })
  .then(() => location.replace(BASE + "/dashboard"),
        (error) => window.__QUARN_INTERNALS__.invoke("offline", { error: String(error) }));
</script>)";
    start({{"/index.html", start_page}});
    window_ = open_window("Start", WebviewUrlApp{"/index.html"});
    // The first command must be arrived, not offline, showing the no-cors ping succeeded against
    // the local server.
    ASSERT_TRUE(pump_until([&] { return !seen_.requests.empty(); }));

    ASSERT_EQ(seen_.requests.front().command, "arrived");
    EXPECT_EQ(seen_.requests.front().page_url, server.base() + "/dashboard");
    // The server's first request is the ping, with its ping= query.
    const auto asked = server.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.front().starts_with("/favicon.ico?ping=")) << asked.front();
    // After location.replace, the window reports the dashboard address.
    EXPECT_EQ(*window_->url(), server.base() + "/dashboard");
}

// The first backend sets a cookie with a one-hour max-age, and both window and backend are
// dropped. A new backend in the same process, using the folders main set up, still sends the
// cookie.
TEST_F(GtkBackendTest, CookiesOutliveTheBackend) {
    testing::HttpServer server({
        {"/sign-in", {"text/html", "<!doctype html><script>document.cookie = 'session=s1; max-age=3600; path=/';"
                                   "window.__QUARN_INTERNALS__.invoke('signed-in')</script>"}},
        {"/dashboard", {"text/html", "<!doctype html><script>"
                                     "window.__QUARN_INTERNALS__.invoke('cookies', { value: document.cookie })</script>"}},
    });
    start({});
    window_ = open_window("Sign-in", *url::Url::parse(server.base() + "/sign-in"));
    ASSERT_TRUE(pump_until([&] { return seen_.find("signed-in") != nullptr; }));
    window_.reset();
    backend_.reset();
    // Gives teardown of the first backend time to finish before the second one starts.
    pump_for(500ms);

    start({});
    window_ = open_window("Dashboard", *url::Url::parse(server.base() + "/dashboard"));
    ASSERT_TRUE(pump_until([&] { return seen_.find("cookies") != nullptr; }));
    EXPECT_EQ(std::get<nlohmann::json>(seen_.find("cookies")->body)["value"], "session=s1");
}

// Covers pop-ups: a denied one gives window.open null, and an allowed one opens a sized window
// with its own label. Its call stays unanswered until the test responds, and it then closes
// itself.
TEST_F(GtkBackendTest, PopUpsGetTheirOwnBridgeAndCloseThemselves) {
    start({
        {"/index.html", "<!doctype html><title>Opener</title><p>opener</p>"},
        {"/popup.html", R"(<!doctype html><script>
window.__QUARN_INTERNALS__.invoke("from-popup", { opener: window.opener !== null }).then(() => window.close());
</script>)"},
    });
    // The pop-up's call is answered once its window has been looked at.
    window_ = open_window("Opener", WebviewUrlApp{"index.html"});
    WebKitWebView* view = web_view_of(find_window("Opener"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(view) == FALSE; }));
    // Only the opener holds a web view before any pop-up is tried.
    ASSERT_EQ(web_view_windows(), 1U);

    // deny.example is refused by `on_new_window`, so window.open returns null and no window is
    // added.
    EXPECT_EQ(evaluate(view, "window.open('https://deny.example/pay') === null"), "true");
    EXPECT_EQ(web_view_windows(), 1U);

    // The features string asks for 420x300, checked below against the pop-up's default size.
    EXPECT_EQ(evaluate(view, "window.open('quarn://localhost/popup.html', '_blank', 'width=420,height=300') !== null"),
              "true");
    ASSERT_TRUE(pump_until([&] { return seen_.find("from-popup") != nullptr; }));
    // Both requests reach `on_new_window`, in order, denied or not.
    EXPECT_EQ(seen_.new_windows,
              (std::vector<std::string>{"https://deny.example/pay", "quarn://localhost/popup.html"}));
    const IpcRequest& request = *seen_.find("from-popup");
    // The first pop-up is labelled popup-1, for window and web view alike.
    EXPECT_EQ(request.window_label, "popup-1");
    EXPECT_EQ(request.webview_label, "popup-1");
    EXPECT_EQ(request.page_url, "quarn://localhost/popup.html");
    EXPECT_EQ(std::get<nlohmann::json>(request.body), nlohmann::json({{"opener", true}}));
    ASSERT_EQ(web_view_windows(), 2U);
    // find_window is given the empty string here, while the opener is looked up by its title.
    GtkWindow* popup = find_window("");
    ASSERT_NE(popup, nullptr);
    int width = 0;
    int height = 0;
    // The default size is taken from the width and height in the window.open features.
    gtk_window_get_default_size(popup, &width, &height);
    EXPECT_EQ(width, 420);
    EXPECT_EQ(height, 300);

    // The opener shares its bridge with the pop-up and keeps its own identity.
    (void)evaluate(view, "window.__QUARN_INTERNALS__.invoke('from-opener'), true");
    ASSERT_TRUE(pump_until([&] { return seen_.find("from-opener") != nullptr; }));
    // The opener's calls keep the "main" labels and its own address, not the pop-up's.
    EXPECT_EQ(seen_.find("from-opener")->window_label, "main");
    EXPECT_EQ(seen_.find("from-opener")->page_url, "quarn://localhost/index.html");

    // Answering the held request lets the pop-up's then run window.close, after which only the
    // opener's window remains.
    seen_.find("from-popup")->respond(true, nullptr);
    EXPECT_TRUE(pump_until([] { return web_view_windows() == 1U; }));
}

// Walks one window through size, visibility, attention, focus, decorations, monitors and
// navigation, then through a prevented and an allowed close.
TEST_F(GtkBackendTest, WindowFollowsOperationsAndReportsEvents) {
    start({{"/index.html", "<!doctype html><title>x</title>"}, {"/other.html", "<!doctype html><title>y</title>"}});
    window_ = open_window("Operations", WebviewUrlApp{"index.html"});
    GtkWindow* native = find_window("Operations");
    ASSERT_NE(native, nullptr);
    // The spec in `open_window` sets no icon, yet the window has one.
    EXPECT_NE(gtk_window_get_icon(native), nullptr);
    EXPECT_TRUE(*window_->is_visible());
    EXPECT_TRUE(*window_->is_decorated());
    EXPECT_EQ(*window_->scale_factor(), 1.0);
    // Sizes are applied by the windowing system asynchronously, so they are polled rather than
    // read once.
    ASSERT_TRUE(pump_until([&] { return window_->inner_size() == PhysicalSize{640, 400}; }));

    ASSERT_TRUE(window_->set_size({700, 500}));
    EXPECT_TRUE(pump_until([&] { return window_->inner_size() == PhysicalSize{700, 500}; }));
    EXPECT_TRUE(pump_until([&] { return seen_.count<WindowEventResized>() > 0; }));
    // The minimum size holds.
    ASSERT_TRUE(window_->set_size({100, 100}));
    pump_for(200ms);
    const auto clamped = *window_->inner_size();
    EXPECT_GE(clamped.width, 400U);
    EXPECT_GE(clamped.height, 300U);

    // `hide` and `show` take effect at once as far as `is_visible` reports.
    ASSERT_TRUE(window_->hide());
    EXPECT_FALSE(*window_->is_visible());
    ASSERT_TRUE(window_->show());
    EXPECT_TRUE(*window_->is_visible());

    // Focus clears the request for attention.
    ASSERT_TRUE(window_->request_user_attention(UserAttention::Informational));
    EXPECT_TRUE(gtk_window_get_urgency_hint(native));
    ASSERT_TRUE(window_->set_focus());
    // Focus waits up to 5 s, since it depends on the window manager.
    ASSERT_TRUE(pump_until([&] { return window_->is_focused() == true; }, 5s));
    EXPECT_GT(seen_.count<WindowEventFocused>(), 0U);
    EXPECT_FALSE(gtk_window_get_urgency_hint(native));
    ASSERT_TRUE(window_->set_decorations(false));
    EXPECT_FALSE(*window_->is_decorated());

    // The display has at least one monitor with a nonzero width.
    const auto monitors = window_->available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT(monitors->front().size.width, 0U);

    ASSERT_TRUE(window_->navigate(*url::Url::parse("quarn://localhost/other.html")));
    EXPECT_TRUE(pump_until([&] { return window_->url() == std::string("quarn://localhost/other.html"); }));

    // A prevented close keeps the window; an allowed one destroys it.
    prevent_close_ = true;
    gtk_window_close(native);
    ASSERT_TRUE(pump_until([&] { return seen_.count<WindowEventCloseRequested>() == 1; }));
    pump_for(100ms);
    EXPECT_EQ(seen_.count<WindowEventDestroyed>(), 0U);
    EXPECT_TRUE(*window_->is_visible());

    // The second close is allowed. The native window goes away, and later calls on the handle fail
    // with "the window was destroyed".
    prevent_close_ = false;
    gtk_window_close(native);
    ASSERT_TRUE(pump_until([&] { return seen_.count<WindowEventDestroyed>() == 1; }));
    EXPECT_EQ(find_window("Operations"), nullptr);
    const auto after = window_->show();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "the window was destroyed");
}

// Each badge change is expected as one launcher-entry Update signal on the session bus. The test
// listens from any sender on any path.
TEST_F(GtkBackendTest, BadgeIsALauncherEntrySignalOnTheSessionBus) {
    start({{"/index.html", "<!doctype html>"}});
    window_ = open_window("Badge", WebviewUrlApp{"index.html"});

    struct Update {
        std::string path;
        std::string app_uri;
        // Starts at -1 so an update without a count key stays recognisable.
        std::int64_t count = -1;
        bool visible = false;
    };
    std::vector<Update> updates;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The subscription callback writes into `updates`, a local, through the user-data pointer, so
    // it is unsubscribed before `updates` goes out of scope.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            Update update;
            update.path = path;
            const gchar* app_uri = nullptr;
            GVariant* properties = nullptr;
            // &s borrows the string from `parameters`, so it is copied into `update` straight
            // away. @a{sv} returns a new reference, dropped at the unref below.
            g_variant_get(parameters, "(&s@a{sv})", &app_uri, &properties);
            update.app_uri = app_uri;
            gint64 count = -1;
            gboolean visible = FALSE;
            // g_variant_lookup leaves its output untouched when the key is missing, so count stays
            // -1 and visible stays FALSE.
            g_variant_lookup(properties, "count", "x", &count);
            g_variant_lookup(properties, "count-visible", "b", &visible);
            update.count = count;
            update.visible = visible != FALSE;
            g_variant_unref(properties);
            static_cast<std::vector<Update>*>(data)->push_back(update);
        },
        &updates, nullptr);

    // Three changes give three signals: 3 shows a visible count, while 0 and nullopt both hide it.
    ASSERT_TRUE(window_->set_badge_count(3));
    ASSERT_TRUE(window_->set_badge_count(0));
    ASSERT_TRUE(window_->set_badge_count(std::nullopt));
    EXPECT_TRUE(pump_until([&] { return updates.size() == 3; }, 5s));
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);

    ASSERT_EQ(updates.size(), 3U);
    const std::string app_uri = std::string("application://") + testing::kIdentifier + ".desktop";
    EXPECT_EQ(updates[0].app_uri, app_uri);
    EXPECT_EQ(updates[0].path, "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri.c_str())));
    EXPECT_EQ(updates[0].count, 3);
    EXPECT_TRUE(updates[0].visible);
    EXPECT_FALSE(updates[1].visible);
    EXPECT_FALSE(updates[2].visible);
}

// Wraps a backend item in a MenuItem that has its own shared inner, with the id and kind set. This
// lets the test pass items to create_menu and reach their backends through inner().
[[nodiscard]] MenuItem item_handle(std::unique_ptr<detail::MenuItemBackend> backend, std::string id,
                                   MenuItemKind kind) {
    auto inner = std::make_shared<detail::MenuItemInner>();
    inner->id = std::move(id);
    inner->kind = kind;
    inner->backend = std::move(backend);
    return MenuItem(inner);
}

// Program-side changes to a menu item raise no callbacks; only a click reaches the activation
// callback and the tray's menu event. The tray writes its icon to a PNG file that goes when the
// tray does.
TEST_F(GtkBackendTest, MenuItemsReportUserChoicesOnlyAndTheTrayKeepsItsIcon) {
    start({});
    int check_activations = 0;
    std::vector<std::string> menu_events;
    auto check = item_handle(
        *backend_->create_menu_item({"autostart", MenuItemKind::Check, "Start at login", true, false},
                                    [&] { ++check_activations; }),
        "autostart", MenuItemKind::Check);
    auto separator = item_handle(*backend_->create_menu_item({"", MenuItemKind::Separator, "", true, false}, [] {}),
                                 "", MenuItemKind::Separator);
    auto quit = item_handle(*backend_->create_menu_item({"quit", MenuItemKind::Plain, "Quit", true, false}, [] {}),
                            "quit", MenuItemKind::Plain);
    // Uses the same three handles that are stored in `menu->items` below, so each item belongs to
    // this one menu.
    auto menu_backend = backend_->create_menu({check, separator, quit});
    ASSERT_TRUE(menu_backend);
    auto menu = std::make_shared<detail::MenuInner>();
    menu->items = {check, separator, quit};
    menu->backend = std::move(*menu_backend);

    // An item lives in one menu only.
    EXPECT_FALSE(backend_->create_menu({quit}));

    // 16 bytes cover a 2x2 image at four bytes per pixel.
    static constexpr std::array<std::uint8_t, 16> pixels{};
    TrayIconBuilder::Spec spec;
    spec.id = "main";
    spec.icon = Image{pixels, 2, 2};
    spec.tooltip = "Harlume";
    spec.menu = Menu(menu);
    detail::TrayCallbacks callbacks;
    callbacks.on_menu_event = [&](const std::string& id) { menu_events.push_back(id); };
    auto tray = backend_->create_tray(spec, std::move(callbacks));
    ASSERT_TRUE(tray) << tray.error().message;

    // The tray icon is written under the runtime folder, in a tray folder named by the identifier.
    // Exactly one PNG is there, two pixels wide.
    const std::filesystem::path folder =
        std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / testing::kIdentifier / "tray";
    std::vector<std::filesystem::path> icons;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) icons.push_back(entry.path());
    ASSERT_EQ(icons.size(), 1U);
    EXPECT_EQ(icons.front().extension(), ".png");
    GdkPixbuf* written = gdk_pixbuf_new_from_file(icons.front().c_str(), nullptr);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(written), 2);
    g_object_unref(written);

    auto& check_backend = *check.inner()->backend;
    // Setting the mark from the program changes `is_checked` but counts no activation and sends no
    // menu event.
    ASSERT_TRUE(check_backend.set_checked(true));
    EXPECT_TRUE(*check_backend.is_checked());
    EXPECT_EQ(check_activations, 0);
    EXPECT_TRUE(menu_events.empty());

    // The user's click toggles the mark, then the program hears of it.
    auto* widget = dynamic_cast<GtkMenuItemBackend&>(check_backend).widget();
    // Activating the widget as a click would: the callback runs once and the mark flips from true
    // to false.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    EXPECT_EQ(check_activations, 1);
    EXPECT_FALSE(*check_backend.is_checked());
    gtk_menu_item_activate(GTK_MENU_ITEM(dynamic_cast<GtkMenuItemBackend&>(*quit.inner()->backend).widget()));
    // Menu events carry item ids in click order: autostart, then quit.
    EXPECT_EQ(menu_events, (std::vector<std::string>{"autostart", "quit"}));

    ASSERT_TRUE(quit.inner()->backend->set_text("Quit Harlume"));
    EXPECT_EQ(*quit.inner()->backend->text(), "Quit Harlume");

    // Dropping the tray removes its icon file.
    tray->reset();
    EXPECT_FALSE(std::filesystem::exists(icons.front()));
}

// An indicator that has not registered while a StatusNotifierWatcher is on the bus is made anew, each time after a
// longer wait; with no watcher there is nothing to register with, and it stays. Here the watcher is a name owned by
// a connection that answers no call, so no indicator ever registers.
TEST_F(GtkBackendTest, TheTrayIndicatorIsMadeAnewOnlyWhileAWatcherIsThereAndItHasNotRegistered) {
    // The backend is built directly with a 100 ms wait. The counts below show when a new indicator
    // is made.
    start({});
    // Here a GLib critical means an indicator misused (one of its objects let go of twice): it ends the test.
    struct CriticalsFatal {
        // Makes GLib criticals fatal for this scope; the destructor restores the flags that were
        // in force before.
        GLogLevelFlags before =
            g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        ~CriticalsFatal() { g_log_set_always_fatal(before); }
    } criticals_fatal;
    constexpr auto wait = 100ms;
    GtkTrayBackend tray({.id = "main", .icon_name = "", .icon_folder = "", .title = "Harlume"},
                        ref_object(gtk_menu_new()), "", std::make_shared<TrayFiles>(), nullptr, wait, 8 * wait);
    // With no watcher on the bus, five waits pass and only the first indicator exists.
    pump_for(5 * wait);
    EXPECT_EQ(tray.indicators_made(), 1);

    GError* raw_error = nullptr;
    // A second, separate connection to the session bus will own the watcher name. It registers no
    // handlers, so calls to it go unanswered.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ASSERT_TRUE(address) << error_text(raw_error, "no session bus");
    GObjectPtr<GDBusConnection> watcher(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    ASSERT_TRUE(watcher) << error_text(raw_error, "no connection");
    const auto appeared = std::chrono::steady_clock::now();
    // Owning the name is all it does, with no handlers, so indicators never register.
    const guint owned = g_bus_own_name_on_connection(watcher.get(), "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    // Made anew after one wait, then after two: never sooner.
    ASSERT_TRUE(pump_until([&] { return tray.indicators_made() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - appeared, 3 * wait);

    // After the name is released and five waits pass to settle, the count must hold through ten
    // more waits.
    g_bus_unown_name(owned);
    pump_for(5 * wait);
    const int made = tray.indicators_made();
    pump_for(10 * wait);
    EXPECT_EQ(tray.indicators_made(), made);
}

// The process ends without running destructors once the exit clean-up has ended with quit(): the tray's icon files
// go there. Without a runtime folder they live in one folder per user and identifier under /tmp, taken only when it is
// private to this user.
TEST_F(GtkBackendTest, TrayIconFilesGoWhenTheApplicationEnds) {
    namespace fs = std::filesystem;
    // Kept so each case can restore the runtime folder, and so the last line can put it back for
    // later tests.
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    // The fallback folder is /tmp/<identifier>-tray-<uid>; it is removed first so a leftover
    // cannot decide a case.
    const fs::path fixed = "/tmp/" + std::string(testing::kIdentifier) + "-tray-" + std::to_string(::getuid());
    fs::remove_all(fixed);
    struct Case {
        const char* name;
        bool runtime_folder;
        bool fixed_taken;  // the fixed folder exists, open to others
    };
    // Three cases: a runtime folder, no runtime folder with /tmp free, and no runtime folder with
    // the /tmp folder already there and open to all.
    for (const Case& entry : {Case{"runtime folder", true, false}, Case{"under /tmp", false, false},
                              Case{"under /tmp, the folder taken", false, true}}) {
        SCOPED_TRACE(entry.name);
        if (entry.runtime_folder) {
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        if (entry.fixed_taken) {
            fs::create_directory(fixed);
            // perms::all makes the folder open to others, so the backend must not use it and picks
            // another.
            fs::permissions(fixed, fs::perms::all);
        }
        // Each case starts a new backend, replacing the one reset at the end of the previous case.
        start({});
        static constexpr std::array<std::uint8_t, 16> pixels{};
        TrayIconBuilder::Spec spec;
        spec.id = "main";
        spec.icon = Image{pixels, 2, 2};
        auto tray = backend_->create_tray(spec, {});
        ASSERT_TRUE(tray) << tray.error().message;
        const fs::path icon = dynamic_cast<GtkTrayBackend&>(**tray).icon_file();
        ASSERT_TRUE(fs::exists(icon)) << icon;
        const fs::path folder = icon.parent_path();
        if (entry.runtime_folder) {
            EXPECT_EQ(folder, fs::path(runtime) / testing::kIdentifier / "tray");
        } else if (entry.fixed_taken) {
            EXPECT_NE(folder, fixed);
            // Whatever folder is used instead is private, with owner read, write and execute only.
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        } else {
            EXPECT_EQ(folder, fixed);
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        }

        // `quit` alone must remove the icon and its folder, before any destructor runs.
        backend_->quit();
        EXPECT_FALSE(fs::exists(icon));
        EXPECT_FALSE(fs::exists(folder));
        tray->reset();
        backend_.reset();
        // The taken folder is left alone; the fallback folder exists afterwards only in the case
        // that made it beforehand.
        EXPECT_EQ(fs::exists(fixed), entry.fixed_taken);
        fs::remove_all(fixed);
    }
    // Restores the runtime folder for the tests that follow.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TEST_F(GtkBackendTest, NotificationsReportClickAndDismissal) {
    testing::NotificationServer server;
    ASSERT_TRUE(server.ready());
    start({});
    // The identity can be set once; a second attempt fails with a fixed message.
    ASSERT_TRUE(backend_->set_notification_identity("com.harlume.desktop"));
    const auto again = backend_->set_notification_identity("com.harlume.other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "the notification identity is already set");

    // `send_notification` waits for the user's answer, so it runs on another thread while this one
    // pumps the loop.
    auto send = [&](NotificationOptions options) {
        return std::async(std::launch::async, [this, options] { return backend_->send_notification(options); });
    };
    // Checks readiness without blocking the loop.
    auto answered = [](const auto& future) { return future.wait_for(0s) == std::future_status::ready; };

    NotificationOptions message;
    message.title = "New message";
    message.message = "Hello from Harlume";
    auto clicked = send(message);
    ASSERT_TRUE(pump_until([&] { return server.shown().size() == 1; }));
    // Still unanswered after 100 ms, showing the send waits for the click.
    pump_for(100ms);
    EXPECT_FALSE(answered(clicked));
    server.click(1);
    ASSERT_TRUE(pump_until([&] { return answered(clicked); }));
    const auto click = clicked.get();
    ASSERT_TRUE(click) << click.error().message;
    EXPECT_EQ(*click, NotificationResponse::Click);

    NotificationOptions quiet = message;
    quiet.default_sound = false;
    auto dismissed = send(quiet);
    ASSERT_TRUE(pump_until([&] { return server.shown().size() == 2; }));
    // Notification 2 is dismissed, which answers as None.
    server.dismiss(2);
    ASSERT_TRUE(pump_until([&] { return answered(dismissed); }));
    const auto none = dismissed.get();
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, NotificationResponse::None);

    const auto shown = server.shown();
    // Under the product's name, with the identity as the desktop entry.
    EXPECT_EQ(shown[0].app_name, "Harlume test");
    EXPECT_EQ(shown[0].desktop_entry, "com.harlume.desktop");
    EXPECT_EQ(shown[1].desktop_entry, "com.harlume.desktop");
    EXPECT_EQ(shown[0].summary, "New message");
    EXPECT_EQ(shown[0].body, "Hello from Harlume");
    // The default action is offered, which is what lets a click be reported.
    EXPECT_NE(std::ranges::find(shown[0].actions, "default"), shown[0].actions.end());
    // With the default sound on, the named sound is sent; `quiet` sends none.
    EXPECT_EQ(shown[0].sound_name, "message-new-instant");
    EXPECT_EQ(shown[1].sound_name, std::nullopt);
}

// A server that reads the body as markup gets it escaped, so it shows as written; the summary is plain text anyway.
TEST_F(GtkBackendTest, NotificationBodyIsEscapedForServersThatReadMarkup) {
    // Run once with a server that reads markup and once with one that does not. Only the first
    // gets the body escaped, with & as &amp;, < as &lt;, > as &gt; and " as &quot;.
    const std::string text = R"(Tom & Jerry <3 <a href="https://x.example">link</a>)";
    for (const bool markup : {true, false}) {
        SCOPED_TRACE(markup ? "body-markup" : "plain body");
        std::vector<std::string> capabilities{"actions", "body", "sound"};
        if (markup) capabilities.emplace_back("body-markup");
        testing::NotificationServer server(capabilities);
        ASSERT_TRUE(server.ready());
        start({});
        NotificationOptions options;
        options.title = "A & B";
        options.message = text;
        // Without waiting for a click, the send completes once the server has the notification.
        options.wait_for_click = false;
        auto sent = std::async(std::launch::async, [this, options] { return backend_->send_notification(options); });
        ASSERT_TRUE(pump_until([&] { return sent.wait_for(0s) == std::future_status::ready; }));
        const auto outcome = sent.get();
        ASSERT_TRUE(outcome) << outcome.error().message;
        const auto shown = server.shown();
        ASSERT_EQ(shown.size(), 1U);
        // The summary keeps its ampersand in both cases.
        EXPECT_EQ(shown[0].summary, "A & B");
        const std::string escaped =
            "Tom &amp; Jerry &lt;3 &lt;a href=&quot;https://x.example&quot;&gt;link&lt;/a&gt;";
        EXPECT_EQ(shown[0].body, markup ? escaped : text);
        // The backend is dropped before this case's server goes out of scope.
        backend_.reset();
    }
}

// The whole stack: an application with its own context, the window built in the setup hook, the start page served
// from the asset scheme, commands answered by the program's handler, and exit through the handle.
TEST(GtkApp, ServesThePageAndAnswersItsCommands) {
    // Page for the full-application test: a ping, an unhandled command, and a channel passed to
    // watch. It also records how the channel serializes, and reports after three channel messages.
    const char* page = R"(<!doctype html><meta charset="utf-8"><title>Start</title><script>
const I = window.__QUARN_INTERNALS__;
(async () => {
  const report = { href: location.href };
  report.resolved = await I.invoke("ping", { n: 1 });
  try { await I.invoke("nope"); report.rejected = "resolved"; } catch (e) { report.rejected = e; }
  const channel = new I.Channel(), messages = [];
  const three = new Promise((resolve) => {
    channel.onmessage = (message) => { messages.push(message); if (messages.length === 3) resolve(); };
  });
  report.reference = JSON.stringify({ onEvent: channel });
  report.watched = await I.invoke("watch", { onEvent: channel });
  await three;
  report.messages = messages;
  await I.invoke("report", report);
})();
</script>)";

    // Filled from the handler and run callback, then checked after run_return.
    struct Seen {
        std::vector<int> pings;
        std::string window_label;
        std::string webview_label;
        nlohmann::json report;
        bool window_found = false;
        std::vector<std::string> run_events;
    } seen;
    // Id of the 30 s timeout that ends the app with code 3 if the page never reports.
    guint watchdog = 0;

    auto built = Builder()
                     .invoke_handler([&](const Invoke& invoke) {
                         if (invoke.command() == "ping") {
                             const auto& body = std::get<nlohmann::json>(invoke.body());
                             seen.pings.push_back(body.value("n", 0));
                             seen.window_label = invoke.window_label();
                             seen.webview_label = invoke.webview_label();
                             invoke.resolve({{"pong", body.value("n", 0) + 1}});
                             return true;
                         }
                         if (invoke.command() == "watch") {
                             auto channel = invoke.channel_arg("onEvent");
                             // The comma expression rejects and still returns true, since the
                             // command was answered.
                             if (!channel) return invoke.reject(channel.error().message), true;
                             // From a worker: a message for a channel the page never made is dropped, the rest
                             // arrive in order.
                             std::thread([channel = *channel, window = *invoke.window()] {
                                 (void)quarn::Channel(window, channel.id() + 100).send({{"stray", 1}});
                                 // The stray message uses an id 100 past the real one and must be
                                 // dropped; the three steps arrive in order.
                                 for (int step = 1; step <= 3; ++step) (void)channel.send({{"step", step}});
                             }).join();
                             // The worker was joined first, so the three messages were sent before
                             // watch is answered.
                             invoke.resolve(channel->id());
                             return true;
                         }
                         if (invoke.command() == "report") {
                             seen.report = std::get<nlohmann::json>(invoke.body());
                             seen.window_found = find_window("Harlume test") != nullptr;
                             invoke.resolve(true);
                             // Answers report and then exits with 0, which becomes run_return's
                             // result.
                             invoke.app().exit(0);
                             return true;
                         }
                         return false;
                     })
                     .setup([&](const AppHandle& app) -> Result<> {
                         auto window = WebviewWindowBuilder(app, "main", WebviewUrlApp{"index.html"})
                                           .title("Harlume test")
                                           .inner_size(640, 400)
                                           .build();
                         if (!window) return std::unexpected(window.error());
                         // A copy of the handle lives on the heap for the timeout and is deleted
                         // by the destroy notify when the source goes.
                         watchdog = g_timeout_add_seconds_full(
                             G_PRIORITY_DEFAULT, 30,
                             [](gpointer data) {
                                 static_cast<AppHandle*>(data)->exit(3);
                                 return G_SOURCE_REMOVE;
                             },
                             new AppHandle(app), [](gpointer data) { delete static_cast<AppHandle*>(data); });
                         return {};
                     })
                     .build(make_context({{"/index.html", page}}));
    ASSERT_TRUE(built) << built.error().message;
    // Run events are recorded in order; only Ready and Exit are kept.
    const int code = built->run_return([&](const AppHandle&, const RunEvent& event) {
        if (std::holds_alternative<RunEventReady>(event)) seen.run_events.emplace_back("ready");
        if (std::holds_alternative<RunEventExit>(event)) seen.run_events.emplace_back("exit");
    });
    // Removes the watchdog once the app has ended, which frees its handle copy.
    g_source_remove(watchdog);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.run_events, (std::vector<std::string>{"ready", "exit"}));
    EXPECT_TRUE(seen.window_found);
    EXPECT_EQ(seen.pings, std::vector<int>{1});
    EXPECT_EQ(seen.window_label, "main");
    EXPECT_EQ(seen.webview_label, "main");
    EXPECT_EQ(seen.report["href"], "quarn://localhost/index.html");
    EXPECT_EQ(seen.report["resolved"], nlohmann::json({{"pong", 2}}));
    EXPECT_EQ(seen.report["rejected"], "Command nope not found");
    const auto id = seen.report["watched"];
    ASSERT_TRUE(id.is_number_unsigned());
    // A channel serializes as "__CHANNEL__:<id>", with the same id that watch resolved.
    EXPECT_EQ(seen.report["reference"], "{\"onEvent\":\"__CHANNEL__:" + std::to_string(id.get<unsigned>()) + "\"}");
    EXPECT_EQ(seen.report["messages"], nlohmann::json::parse(R"([{"step":1},{"step":2},{"step":3}])"));
}

}  // namespace
}  // namespace quarn::gtk

// Gives each run its own data, cache, config and runtime folders in a new temporary folder. It
// sets the language the bridge test reads, runs the tests, and removes the folder.
int main(int argc, char** argv) {
    // A home of our own for the web view's data and the tray icon, and a language to see in navigator.language.
    char folder[] = "/tmp/quarn-gtk-test-XXXXXX";
    // g_mkdtemp fills in the X's in place; on failure the run ends with 1 before any test.
    if (g_mkdtemp(folder) == nullptr) return 1;
    const std::string home = folder;
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CACHE_HOME", "/cache"},
                                    std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_RUNTIME_DIR", "/run"}}) {
        const std::string path = home + sub;
        // Each folder is private to the user (0700). The tray test relies on the runtime folder
        // existing.
        g_mkdir_with_parents(path.c_str(), 0700);
        setenv(name, path.c_str(), 1);
    }
    // Sets the language the bridge test expects to read back as navigator.language "nl".
    setenv("LANGUAGE", "nl", 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The error_code overload keeps a failed clean-up from throwing and masking the test result.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
