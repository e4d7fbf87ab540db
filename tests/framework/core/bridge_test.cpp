/*
 * Tests dispatch_ipc and classify_caller, the route an IPC request takes from a page to a handler.
 * The Bridge fixture owns an authority built from the program's rules, its mutex, fake plugins and
 * the logs. targets() wires these into BridgeTargets, and request() builds a request whose respond
 * callback appends to answers_. expect() clears the logs, dispatches, and sorts the result as
 * dropped (no answer and no handler), refused (one failed answer carrying a message) or handled
 * (one handler call and one ok answer). The rows show that a wrong invoke key is dropped before
 * anything else is looked at, and that the channel plugin's commands reach plugin lookup without
 * any rule.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/acl.h"
#include "grant_names.h"

namespace quarn::detail {
namespace {

using nlohmann::json;

const harlume::config::AclHosts HOSTS{"app.harlume.com", "harlume.com"};
// Every request built by request() carries this key, so only tests that overwrite it expect a
// drop.
constexpr const char* KEY = "8c1f2a7d-invoke-key";
// Classified as the framework's own content, so calls from it are checked against local rules.
constexpr const char* START_PAGE = "quarn://localhost/index.html";

// A call that reached a handler: who got it and what it saw.
struct Handled {
    std::string target;  // "app" or the plugin's name
    std::string command;
    std::string window;
    std::string webview;
    // Names of the rules the call carried, in grant order.
    std::vector<std::string> grants;
    json body;
};

// Takes only the command "ping", logs what it saw and resolves "pong". Returning false for other
// commands makes the bridge refuse with "Command <part> not found". std::get<json> throws if the
// body holds another alternative.
class FakePlugin : public Plugin {
public:
    FakePlugin(std::string name, std::vector<Handled>& log) : name_(std::move(name)), log_(log) {}
    std::string_view name() const override { return name_; }
    Result<> initialize(const AppHandle&, const json&) override { return {}; }
    // Receives only the part after the plugin name. The handled row for "plugin:fake|ping|v2"
    // shows that anything after a second "|" is dropped too.
    bool extend_api(const Invoke& invoke) override {
        if (invoke.command() != "ping") return false;
        log_.push_back({name_, invoke.command(), invoke.window_label(), invoke.webview_label(),
                        test::grant_names(invoke.grants()), std::get<json>(invoke.body())});
        invoke.resolve("pong");
        return true;
    }

private:
    std::string name_;
    // Refers to the fixture's handled_, so a plugin's calls land in the same log that expect()
    // reads.
    std::vector<Handled>& log_;
};

// What became of one request.
struct Outcome {
    // Default-constructed outcomes are Dropped, which is all dropped() relies on.
    enum Kind { Dropped, Refused, Handled } kind = Dropped;
    std::string text;                  // the refusal
    std::vector<std::string> grants;   // the rules a handled call carried
    // Which handler must take a handled call: "app" or a plugin's name.
    std::string target = "app";

    static Outcome dropped() { return {}; }
    // Grants and target are left empty; expect() reads neither for a refusal.
    static Outcome refused(std::string text) { return {Refused, std::move(text), {}, {}}; }
    static Outcome handled(std::vector<std::string> grants, std::string target = "app") {
        return {Handled, {}, std::move(grants), std::move(target)};
    }
};

// Holds everything the bridge talks to, so tests can change the rules or plugins before
// dispatching.
class Bridge : public ::testing::Test {
protected:
    struct Answer {
        bool ok;
        json value;
    };

    // The authority is rebuilt for each test. targets() passes a pointer to it, so edits made
    // after targets() is called are still seen.
    Bridge() : authority_(harlume::config::build_access_authority(HOSTS)) {}

    // Built fresh for each call. Tests that change a handler take a copy and pass it to the
    // three-argument expect.
    BridgeTargets targets() {
        BridgeTargets t;
        t.authority = &authority_;
        t.authority_mutex = &mutex_;
        t.invoke_key = KEY;
        // Lookup is by exact, byte-for-byte name; no match gives null, which the bridge reports as
        // "plugin <name> not found".
        t.find_plugin = [this](std::string_view name) -> Plugin* {
            for (auto& plugin : plugins_) {
                if (plugin->name() == name) return plugin.get();
            }
            return nullptr;
        };
        t.app_handler = [this](const Invoke& invoke) {
            // Other commands are declined; with app checks off this yields "Command <name> not
            // found".
            if (invoke.command() != "desktop_notify" && invoke.command() != "desktop_unread") return false;
            handled_.push_back({"app", invoke.command(), invoke.window_label(), invoke.webview_label(),
                                test::grant_names(invoke.grants()), std::get<json>(invoke.body())});
            invoke.resolve(nullptr);
            return true;
        };
        return t;
    }

    IpcRequest request(std::string command, std::string window, std::string webview, std::string page) {
        IpcRequest r;
        r.window_label = std::move(window);
        r.webview_label = std::move(webview);
        r.page_url = std::move(page);
        r.invoke_key = KEY;
        r.command = std::move(command);
        r.body = json{{"title", "New message"}};
        // The checks read answers_ straight after dispatch_ipc, so they rely on these handlers
        // answering before it returns.
        r.respond = [this](bool ok, const json& value) { answers_.push_back({ok, value}); };
        return r;
    }

    // Sends the request and checks what became of it.
    void expect(IpcRequest r, const Outcome& outcome, const BridgeTargets& t) {
        SCOPED_TRACE(r.command + " " + r.window_label + "/" + r.webview_label + " " + r.page_url);
        // Clearing both logs first makes the counts below refer to this one dispatch.
        answers_.clear();
        handled_.clear();
        dispatch_ipc(std::move(r), t);
        switch (outcome.kind) {
        case Outcome::Dropped:
            EXPECT_TRUE(answers_.empty());
            EXPECT_TRUE(handled_.empty());
            break;
        case Outcome::Refused:
            EXPECT_TRUE(handled_.empty());
            ASSERT_EQ(answers_.size(), 1U);
            EXPECT_FALSE(answers_[0].ok);
            EXPECT_EQ(answers_[0].value, json(outcome.text));
            break;
        case Outcome::Handled:
            // ASSERT returns from expect, so a wrong handler count skips the answer checks.
            ASSERT_EQ(handled_.size(), 1U);
            EXPECT_EQ(handled_[0].target, outcome.target);
            EXPECT_EQ(handled_[0].grants, outcome.grants);
            ASSERT_EQ(answers_.size(), 1U);
            EXPECT_TRUE(answers_[0].ok);
            break;
        }
    }
    // Uses the fixture's default targets.
    void expect(IpcRequest r, const Outcome& outcome) { expect(std::move(r), outcome, targets()); }

    AccessAuthority authority_;
    // Handed to the bridge as authority_mutex; the scope test probes it from inside a handler.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<Handled> handled_;
    std::vector<Answer> answers_;
};

struct Row {
    const char* command;
    const char* window;
    const char* webview;
    const char* page;
    Outcome outcome;
};

// The exact refusal text the bridge gives when no rule admits the call.
Outcome not_allowed(const std::string& command) {
    return Outcome::refused("Command " + command + " not allowed by ACL");
}

// Beyond the program's rules, "not a url" is refused for having no origin. The channel plugin is
// refused only because no plugin of that name is registered, even from a popup on an unrelated
// site, so its commands skip the rules.
TEST_F(Bridge, AdmitsOnlyGrantedPagesInTheMainWindow) {
    const std::string app = "https://app.harlume.com/*";
    const std::vector<Row> rows = {
        {"desktop_notify", "main", "main", "https://app.harlume.com/dashboard/inbox", Outcome::handled({app})},
        {"desktop_unread", "main", "main", "https://app.harlume.com/dashboard/inbox", Outcome::handled({app})},
        {"desktop_notify", "main", "main", "https://app.harlume.com/inbox?tab=all#top", Outcome::handled({app})},
        {"desktop_notify", "main", "main", "http://app.harlume.com/dashboard/inbox", not_allowed("desktop_notify")},
        {"desktop_notify", "main", "main", "https://harlume.com/", Outcome::handled({"https://harlume.com/*"})},
        {"desktop_notify", "main", "main", "https://www.harlume.com/a",
         Outcome::handled({"https://www.harlume.com/*"})},
        {"desktop_notify", "main", "main", "https://status.harlume.com/", not_allowed("desktop_notify")},
        {"desktop_notify", "main", "main", "https://app.harlume.com.evil.com/", not_allowed("desktop_notify")},
        {"desktop_notify", "main", "main", "https://evilharlume.com/", not_allowed("desktop_notify")},
        {"desktop_notify", "popup-1", "popup-1", "https://app.harlume.com/", not_allowed("desktop_notify")},
        {"desktop_notify", "Main", "Main", "https://app.harlume.com/", not_allowed("desktop_notify")},
        {"desktop_unread", "MAIN", "MAIN", "https://app.harlume.com/", not_allowed("desktop_unread")},
        {"desktop_notify", "main", "main", START_PAGE, Outcome::handled({"local"})},
        {"desktop_notify", "popup-1", "popup-1", START_PAGE, not_allowed("desktop_notify")},
        {"plugin:updater|check", "main", "main", START_PAGE, not_allowed("plugin:updater|check")},
        {"plugin:updater|check", "main", "main", "https://app.harlume.com/", not_allowed("plugin:updater|check")},
        {"plugin:autostart|enable", "main", "main", START_PAGE, not_allowed("plugin:autostart|enable")},
        {"foo", "main", "main", "https://app.harlume.com/", not_allowed("foo")},
        {"foo", "main", "main", START_PAGE, not_allowed("foo")},
        {"plugin:__QUARN_CHANNEL__|fetch", "main", "main", "https://app.harlume.com/",
         Outcome::refused("plugin __QUARN_CHANNEL__ not found")},
        {"plugin:__QUARN_CHANNEL__|fetch", "popup-1", "popup-1", "https://example.com/",
         Outcome::refused("plugin __QUARN_CHANNEL__ not found")},
        {"desktop_notify", "main", "main", "not a url", Outcome::refused("the calling page has no valid origin")},
    };
    for (const Row& row : rows) expect(request(row.command, row.window, row.webview, row.page), row.outcome);
}

// A sandboxed document (an opaque origin) on a granted address is refused; the program's own content is admitted
// whatever origin the engine gives its scheme.
TEST_F(Bridge, ASandboxedDocumentIsNoPageOfItsAddress) {
    // opaque_origin makes the bridge treat a remote address as no page it can grant, while
    // START_PAGE stays local.
    const auto opaque = [this](const char* command, const char* page) {
        IpcRequest r = request(command, "main", "main", page);
        r.opaque_origin = true;
        return r;
    };
    expect(opaque("desktop_unread", "https://app.harlume.com/dashboard"), not_allowed("desktop_unread"));
    expect(opaque("desktop_notify", "https://harlume.com/"), not_allowed("desktop_notify"));
    expect(opaque("desktop_unread", START_PAGE), Outcome::handled({"local"}));
    // The channel plugin ignores the opaque flag as it ignores the rules.
    expect(opaque("plugin:__QUARN_CHANNEL__|fetch", "https://app.harlume.com/"),
           Outcome::refused("plugin __QUARN_CHANNEL__ not found"));
}

// A name is all of its bytes: a NUL does not end it, in the lookup or in the refusal.
TEST_F(Bridge, ANameWithANulIsRefusedWhole) {
    // 19 bytes: 14 for the name, one NUL and four of "junk", so it matches no rule and the refusal
    // text carries all 19.
    const std::string name("desktop_unread\0junk", 19);
    expect(request(name, "main", "main", "https://app.harlume.com/"), not_allowed(name));
    expect(request(name, "main", "main", START_PAGE), not_allowed(name));
}

// A name that held a lone surrogate arrives with U+FFFD in its place. It is none of the names known, not even one
// that has a real U+FFFD there, and its refusal names all of it.
TEST_F(Bridge, ANameWithALoneSurrogateIsNoKnownName) {
    const std::string replacement = "\xEF\xBF\xBD";
    // As the page wrote them: a lone U+D800 at the end, in the middle, a lone U+DC00 first, in a plugin's name.
    const std::string at_end = "desktop_unread" + replacement;
    const std::string inside = "desktop_unrea" + replacement + "d";
    const std::string first = replacement + "desktop_notify";
    const std::string plugin = "plugin:fake" + replacement + "|ping";
    // The plugin's name holds the mark, so "plugin:fake<mark>|ping" names this plugin byte for
    // byte.
    plugins_.push_back(std::make_unique<FakePlugin>("fake" + replacement, handled_));
    // Rules and a handler for the names as shown, so that only the mark keeps the page's names apart from them.
    for (const std::string& name : {at_end, inside, first, plugin}) {
        // Copies the program's rules for desktop_unread, so the main window on the app host is
        // admitted for each listed name.
        authority_.allowed[name] = authority_.allowed.at("desktop_unread");
    }
    BridgeTargets t = targets();
    // Accepts every command, so only the bridge's own checks can refuse.
    t.app_handler = [this](const Invoke& invoke) {
        handled_.push_back({"app", invoke.command(), invoke.window_label(), invoke.webview_label(),
                            test::grant_names(invoke.grants()), std::get<json>(invoke.body())});
        invoke.resolve(nullptr);
        return true;
    };
    const auto lone = [this](const std::string& name, const char* page) {
        IpcRequest r = request(name, "main", "main", page);
        // command_well_formed false tells the bridge a lone surrogate was replaced in this name.
        r.command_well_formed = false;
        return r;
    };
    for (const std::string& name : {at_end, inside, first, plugin}) {
        expect(lone(name, "https://app.harlume.com/dashboard"), not_allowed(name), t);
        expect(lone(name, START_PAGE), not_allowed(name), t);
        // The same bytes marked well formed are admitted and reach the plugin or the app handler,
        // so the refusal comes from the flag alone.
        expect(request(name, "main", "main", "https://app.harlume.com/dashboard"),
               Outcome::handled({"https://app.harlume.com/*"}, name == plugin ? "fake" + replacement : "app"), t);
    }
    // Where no rule decides, no handler takes it either.
    authority_.check_app_commands = false;
    // Even with app checks off and a handler that accepts everything, the local call is refused as
    // not found, so a name flagged this way never reaches the app handler.
    expect(lone(at_end, START_PAGE), Outcome::refused("Command " + at_end + " not found"), t);
    // Plugin commands stay bound by rules with app checks off, so the flagged plugin name is still
    // refused by the ACL.
    expect(lone(plugin, START_PAGE), not_allowed(plugin), t);
}

TEST_F(Bridge, HandlerSeesTheCallAsSent) {
    // Distinct window and webview labels show the handler receives each label unchanged, along
    // with the body.
    dispatch_ipc(request("desktop_notify", "main", "main-webview", "https://app.harlume.com/"), targets());
    ASSERT_EQ(handled_.size(), 1U);
    EXPECT_EQ(handled_[0].command, "desktop_notify");
    EXPECT_EQ(handled_[0].window, "main");
    EXPECT_EQ(handled_[0].webview, "main-webview");
    EXPECT_EQ(handled_[0].body, (json{{"title", "New message"}}));
}

// A command that asks for its scope gets the lists of its rules' scopes and its manifest's global scope, looked up
// under the rules' lock (which is free again once it has them); the program's data has none.
TEST_F(Bridge, ACommandsScopeIsReadUnderTheRulesLock) {
    std::optional<ScopeLists> seen;
    bool lock_free_after = false;
    BridgeTargets t = targets();
    t.app_handler = [&](const Invoke& invoke) {
        seen = invoke.scope();
        // try_lock from the handler shows whether the bridge had already released mutex_ by the
        // time scope() returned.
        lock_free_after = mutex_.try_lock();
        if (lock_free_after) mutex_.unlock();
        invoke.resolve(nullptr);
        return true;
    };
    dispatch_ipc(request("desktop_unread", "main", "main", "https://app.harlume.com/"), t);
    ASSERT_TRUE(seen.has_value());
    // No rule names a scope yet, and the program's data holds no global scope, so both lists are
    // empty.
    EXPECT_TRUE(seen->allow.empty() && seen->deny.empty());
    EXPECT_TRUE(lock_free_after);

    // Every desktop_unread rule now names scope 7. Scope 8 belongs to no rule, so its "/other"
    // must not appear.
    for (auto& rule : authority_.allowed.at("desktop_unread")) rule.scope_id = 7;
    authority_.command_scopes[7] = ScopeLists{{json{{"path", "/inbox"}}}, {json{{"path", "/admin"}}}};
    authority_.command_scopes[8] = ScopeLists{{json{{"path", "/other"}}}, {}};
    // App commands take the global scope under "__app-acl__"; the "updater" entry must not appear.
    authority_.global_scopes["__app-acl__"] = ScopeLists{{json{{"path", "/global"}}}, {}};
    authority_.global_scopes["updater"] = ScopeLists{{json{{"path", "/updater"}}}, {}};
    seen.reset();
    dispatch_ipc(request("desktop_unread", "main", "main", "https://app.harlume.com/"), t);
    ASSERT_TRUE(seen.has_value());
    // One admitting rule (the web application's host) names scope 7.
    EXPECT_EQ(seen->allow, (std::vector<json>{{{"path", "/inbox"}}, {{"path", "/global"}}}));
    EXPECT_EQ(seen->deny, (std::vector<json>{{{"path", "/admin"}}}));
}

// Registering the channel plugin shows a popup on an unrelated site reaching it without rules. The
// plugin gets "fetch", declines it, and the bridge answers "Command fetch not found".
TEST_F(Bridge, ChannelFetchReachesItsPluginWithTheCommandPart) {
    plugins_.push_back(std::make_unique<FakePlugin>("__QUARN_CHANNEL__", handled_));
    auto r = request("plugin:__QUARN_CHANNEL__|fetch", "popup-1", "popup-1", "https://example.com/");
    dispatch_ipc(std::move(r), targets());
    ASSERT_EQ(answers_.size(), 1U);
    EXPECT_EQ(answers_[0].value, json("Command fetch not found"));
}

TEST_F(Bridge, PluginRouting) {
    plugins_.push_back(std::make_unique<FakePlugin>("fake", handled_));
    // A local rule admitting any window label, installed for every key in the rows below.
    ResolvedCommandRule anywhere;
    anywhere.origin = CommandOriginLocal{};
    anywhere.window_patterns.push_back(*GlobPattern::compile("*"));
    for (const char* key : {"plugin:fake|ping", "plugin:fake|nope", "plugin:ghost|ping", "plugin:fake|ping|v2"}) {
        authority_.allowed[key] = {anywhere};
    }
    // ping is handled, "|v2" is cut off, nope is declined by the plugin, ghost passes the rule but
    // has no plugin, and a remote page fails the local-only rule.
    const std::vector<Row> rows = {
        {"plugin:fake|ping", "w", "w", START_PAGE, Outcome::handled({"local"}, "fake")},
        {"plugin:fake|ping|v2", "w", "w", START_PAGE, Outcome::handled({"local"}, "fake")},
        {"plugin:fake|nope", "w", "w", START_PAGE, Outcome::refused("Command nope not found")},
        {"plugin:ghost|ping", "w", "w", START_PAGE, Outcome::refused("plugin ghost not found")},
        {"plugin:fake|ping", "w", "w", "https://app.harlume.com/", not_allowed("plugin:fake|ping")},
    };
    for (const Row& row : rows) expect(request(row.command, row.window, row.webview, row.page), row.outcome);
    expect(request("plugin:fake|ping", "w", "w", START_PAGE), Outcome::handled({"local"}, "fake"));
    // The logged command is "ping", not the full "plugin:fake|ping".
    EXPECT_EQ(handled_.at(0).command, "ping");
}

TEST_F(Bridge, WrongOrMissingInvokeKeyIsDroppedUnanswered) {
    // Empty, one byte short, a trailing space and upper case are all dropped, so the key must
    // match exactly.
    for (const char* key : {"", "8c1f2a7d-invoke-ke", "8c1f2a7d-invoke-key ", "8C1F2A7D-INVOKE-KEY"}) {
        SCOPED_TRACE(key);
        auto r = request("desktop_notify", "main", "main", "https://app.harlume.com/");
        r.invoke_key = key;
        expect(std::move(r), Outcome::dropped());
    }
    // Even an ungranted or unknown command gets no answer without the key.
    auto r = request("foo", "popup-1", "popup-1", "https://evil.example/");
    r.invoke_key = "wrong";
    expect(std::move(r), Outcome::dropped());
}

TEST_F(Bridge, OverTheBridgeSchemeTheOriginHeaderNamesThePage) {
    // Over the bridge scheme the Origin header, not the page URL, names the caller.
    auto with_origin = [&](std::optional<std::string> origin) {
        auto r = request("desktop_notify", "main", "main", START_PAGE);
        r.over_bridge_scheme = true;
        r.origin_header = std::move(origin);
        return r;
    };
    expect(with_origin("https://app.harlume.com"), Outcome::handled({"https://app.harlume.com/*"}));
    expect(with_origin("http://app.harlume.com"), not_allowed("desktop_notify"));
    // A missing header, "null" or an empty header all leave the caller with no origin.
    const auto unknown = Outcome::refused("the calling page has no valid origin");
    expect(with_origin(std::nullopt), unknown);
    expect(with_origin("null"), unknown);
    expect(with_origin(""), unknown);
    // Without the invoke key, not even that.
    auto keyless = with_origin(std::nullopt);
    keyless.invoke_key = "wrong";
    expect(std::move(keyless), Outcome::dropped());
    // A header naming the framework's own scheme and host makes the caller local.
    expect(with_origin("quarn://localhost"), Outcome::handled({"local"}));
}

TEST_F(Bridge, UncheckedAppCommandsStillBindRemoteCallersAndPlugins) {
    authority_.check_app_commands = false;
    // With app checks off, a local caller of an app command is admitted with no grants even from a
    // popup; the main window still carries its local grant.
    expect(request("desktop_notify", "popup-1", "popup-1", START_PAGE), Outcome::handled({}));
    expect(request("desktop_notify", "main", "main", START_PAGE), Outcome::handled({"local"}));
    // An unknown app command from local content passes the unchecked rules and is refused only
    // because no handler takes it.
    expect(request("foo", "main", "main", START_PAGE), Outcome::refused("Command foo not found"));
    expect(request("desktop_notify", "popup-1", "popup-1", "https://app.harlume.com/"),
           not_allowed("desktop_notify"));
    // Remote callers still need a rule, whether or not the command is known.
    expect(request("foo", "main", "main", "https://app.harlume.com/"), not_allowed("foo"));
    expect(request("plugin:updater|check", "main", "main", START_PAGE), not_allowed("plugin:updater|check"));
}

TEST_F(Bridge, NoHandlerMeansNotFound) {
    authority_.check_app_commands = false;
    BridgeTargets t = targets();
    // With no app handler, an admitted app command is refused as not found.
    t.app_handler = nullptr;
    expect(request("desktop_notify", "main", "main", START_PAGE), Outcome::refused("Command desktop_notify not found"),
           t);
}

struct ClassifyRow {
    const char* page;
    bool over_bridge_scheme;
    std::optional<std::string> origin_header;
    std::optional<std::string> expected;  // "local", the Remote URL's href, or nullopt for a rejected request
};

TEST(ClassifyCaller, LocalRemoteOrRejected) {
    BridgeTargets targets;
    // Pages matching this base's scheme, host and port count as local; port 1431 and https on the
    // same host do not.
    targets.content_base_url = *url::Url::parse("http://127.0.0.1:1430");
    // Any page on a listed custom scheme is local whatever its host.
    targets.custom_schemes = {"harlume-test"};
    const std::vector<ClassifyRow> rows = {
        {"quarn://localhost/index.html", false, std::nullopt, "local"},
        {"quarn://localhost", false, std::nullopt, "local"},
        {"QUARN://localhost/", false, std::nullopt, "local"},
        {"quarn://other/index.html", false, std::nullopt, "quarn://other/index.html"},
        {"http://localhost/", false, std::nullopt, "http://localhost/"},
        {"http://127.0.0.1:1430/app", false, std::nullopt, "local"},
        {"http://127.0.0.1:1431/app", false, std::nullopt, "http://127.0.0.1:1431/app"},
        {"https://127.0.0.1:1430/", false, std::nullopt, "https://127.0.0.1:1430/"},
        {"harlume-test://anything/x", false, std::nullopt, "local"},
        {"https://app.harlume.com/x?y#z", false, std::nullopt, "https://app.harlume.com/x?y#z"},
        {"not a url", false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {"quarn://localhost/", true, "https://app.harlume.com", "https://app.harlume.com/"},
        {"https://app.harlume.com/", true, "quarn://localhost", "local"},
        {"quarn://localhost/", true, std::nullopt, std::nullopt},
        {"quarn://localhost/", true, "null", std::nullopt},
    };
    for (const ClassifyRow& row : rows) {
        SCOPED_TRACE(std::string(row.page) + " origin=" + row.origin_header.value_or("(none)"));
        IpcRequest r;
        r.page_url = row.page;
        r.over_bridge_scheme = row.over_bridge_scheme;
        r.origin_header = row.origin_header;
        const auto origin = classify_caller(r, targets);
        if (!row.expected) {
            EXPECT_FALSE(origin.has_value());
            continue;
        }
        ASSERT_TRUE(origin.has_value());
        if (*row.expected == "local") {
            // "local" rows must yield CallerOriginLocal; other rows must yield a URL whose href
            // equals the expected text.
            EXPECT_TRUE(std::holds_alternative<CallerOriginLocal>(*origin));
        } else {
            ASSERT_TRUE(std::holds_alternative<url::Url>(*origin));
            EXPECT_EQ(std::get<url::Url>(*origin).href(), *row.expected);
        }
    }
}

}  // namespace
}  // namespace quarn::detail
