// The engine's page commands as a page calls them: through the bridge of an application on the headless backend
// whose grants admit the four commands from its own pages, against a local HTTPS server.
#include "updates/engine/commands.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/runtime.h"
#include "net.h"
#include "quarn/app.h"
#include "quarn/headless.h"
#include "tests/support/main_program.h"
#include "tests/support/minisign_fixture.h"
#include "updates/engine/updater.h"

namespace {

namespace fs = std::filesystem;
namespace headless = quarn::headless;
using harlume::testing::base64_encode;
using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;
using nlohmann::json;

constexpr const char* HOST = "harlume.com";
constexpr const char* ARCHIVE_PATH = "/Harlume-1.4.0.app.tar.gz";
constexpr const char* OTHER_ARCHIVE_PATH = "/Harlume-1.3.0.app.tar.gz";
// The same prefix builds the granted command names in SetUp and the names sent by call(); the two
// must match, or every call is refused by the grants.
constexpr std::string_view PREFIX = "plugin:updater|";

// A list of [name, value] pairs as the page sends headers.
json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    // Each header becomes a two-element [name, value] array and duplicates stay in order, so a
    // test can send the same name twice.
    json out = json::array();
    for (const auto& [name, value] : list) out.push_back(json::array({name, value}));
    return out;
}

// The bundle this test program runs from (it starts itself again inside one, see main()); the installs replace it.
fs::path bundle_path;
// Set in main() to the `Harlume.app` folder three levels above the running executable.
const fs::path& running_bundle() { return bundle_path; }

// A gzip'd tar of "Harlume.app/Contents/Info.plist" holding `marker`, with a main program that can start.
std::string bundle_archive(const std::string& marker) {
    // The process id in the folder name keeps two test processes from sharing it, and remove_all
    // clears what an earlier run with the same id left.
    const auto dir = fs::temp_directory_path() / ("commands-archive-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Harlume.app/Contents");
    harlume::testing::write_file(dir / "Harlume.app/Contents/Info.plist", marker);
    harlume::testing::put_main_program(dir / "Harlume.app");
    // With `-C dir`, the archive's entries begin at `Harlume.app`, which the install puts in place
    // of the running bundle.
    harlume::testing::run_checked({"tar", "-czf", (dir / "a.tar.gz").string(), "-C", dir.string(), "Harlume.app"});
    auto bytes = harlume::testing::read_file(dir / "a.tar.gz");
    fs::remove_all(dir);
    return bytes;
}

class Commands : public ::testing::Test {
protected:
    // Keys and the two archives are built once per suite and held through static pointers; they
    // are built even without isolation, but the HTTPS site is started only when isolated, and
    // SetUp then skips every test.
    static void SetUpTestSuite() {
        keys_ = new MinisignKeyPair();
        archive_ = new std::string(bundle_archive("1.4.0"));
        other_archive_ = new std::string(bundle_archive("1.3.0"));
        if (!testnet::isolated()) return;
        auto site = testnet::Site::start({HOST}, 443);
        ASSERT_TRUE(site) << site.error();
        site_ = new testnet::Site(std::move(*site));
    }
    // Derived suites run these too: what one suite ends must not be seen by the next.
    static void TearDownTestSuite() {
        // Exchanging with nullptr leaves each pointer empty for the next suite's SetUpTestSuite,
        // and deleting a site_ that was never started is a no-op.
        delete std::exchange(site_, nullptr);
        delete std::exchange(keys_, nullptr);
        delete std::exchange(archive_, nullptr);
        delete std::exchange(other_archive_, nullptr);
    }

    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        ASSERT_NE(site_, nullptr);
        // The site lives for the whole suite, so its request log holds earlier tests' requests;
        // seen_ marks where this test's begin for requests_for.
        seen_ = server().requests().size();
        // Tests replace the routes, so each test starts again from the plain 200 release
        // description.
        serve_release(200);

        quarn::Context context;
        context.config.identifier = "test.harlume.commands";
        context.package.version = *semver::parse("1.0.0");
        context.config.plugin_settings["updater"] = {
            {"endpoints", {std::string("https://") + HOST + "/latest.json"}},
            {"pubkey", base64_encode(keys_->public_key_file())}};
        // One rule admits calls from the application's own pages in any window (`*`), and it is
        // granted to each of the four commands.
        quarn::ResolvedCommandRule own_pages;
        own_pages.origin = quarn::CommandOriginLocal{};
        own_pages.window_patterns.push_back(*quarn::GlobPattern::compile("*"));
        for (const char* command : {"check", "download", "install", "download_and_install"}) {
            context.authority.allowed[std::string(PREFIX) + command] = {own_pages};
        }
        quarn::Builder builder;
        // plugin_options is virtual so a derived fixture can hand the plugin its own hooks before
        // the application is built.
        builder.plugin(harlume::updates::engine::updater_plugin(plugin_options()));
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        headless::start(*app_, {});
        // A second window, `other`, lets tests show that resource ids are bound to the webview
        // that created them.
        for (const char* label : {"main", "other"}) {
            ASSERT_TRUE(quarn::WebviewWindowBuilder(handle(), label, quarn::WebviewUrlApp{"index.html"}).build());
        }
    }

    // What the application hands to the engine's plugin.
    [[nodiscard]] virtual harlume::updates::engine::UpdaterPluginOptions plugin_options() const { return {}; }

    // Valid only after SetUp passed, since site_ is null when isolation failed.
    static testnet::Server& server() { return site_->server; }
    [[nodiscard]] const quarn::AppHandle& handle() const { return app_->handle(); }

    // The release description for 1.4.0 (or `status` without one), and the archives beside it.
    static void serve_release(int status, std::vector<testnet::Route> more = {}) {
        // The signature covers the 1.4.0 archive only, so the 1.3.0 archive served under the same
        // path fails verification.
        const std::string signature =
            base64_encode(keys_->sign(*archive_, SignatureAlgorithm::Prehashed, "version:1.4.0"));
        const nlohmann::ordered_json release = {{"version", "1.4.0"},
                                                {"notes", "Faster sync"},
                                                {"pub_date", "2024-05-01T12:30:00.250+02:00"},
                                                {"url", std::string("https://") + HOST + ARCHIVE_PATH},
                                                {"signature", signature}};
        // A status other than 200 is served with an empty body, such as 204 for "nothing newer".
        std::vector<testnet::Route> routes = {
            {.path = "/latest.json", .status = status, .body = status == 200 ? release.dump() : ""},
            {.path = ARCHIVE_PATH, .body = *archive_},
            {.path = OTHER_ARCHIVE_PATH, .body = *other_archive_},
        };
        // Extra routes go in front of the defaults; tests that serve another body for ARCHIVE_PATH
        // or `/latest.json` rely on the earlier route for a path being the one used.
        routes.insert(routes.begin(), more.begin(), more.end());
        server().set_routes(routes);
    }

    // The window and the webview get the same label, so a call comes from that window's own page.
    [[nodiscard]] headless::CallOutcome call(std::string_view command, json args, const char* window = "main") const {
        headless::Call request;
        request.window_label = window;
        request.webview_label = window;
        request.command = std::string(PREFIX) + std::string(command);
        request.args = std::move(args);
        auto outcome = headless::invoke_and_wait(handle(), request);
        // A missing answer is recorded as a failure and turned into a rejection with the text "no
        // answer", so the test can go on.
        if (!outcome) ADD_FAILURE() << "no answer to " << command;
        return outcome.value_or(headless::CallOutcome{false, "no answer"});
    }

    // check, which must find 1.4.0; answers the Update id.
    [[nodiscard]] std::uint32_t found(json args = json::object()) const {
        const auto outcome = call("check", std::move(args));
        EXPECT_TRUE(outcome.ok && outcome.value.is_object()) << outcome.text;
        // A missing `rid` yields 0, which later calls reject as an invalid id.
        return outcome.value.value("rid", 0U);
    }
    [[nodiscard]] headless::CallOutcome download(std::uint32_t rid, json more = json::object(),
                                                 std::string_view command = "download") const {
        more["rid"] = rid;
        // Channel 7 is fixed, and events() expects every channel message of the window to come on
        // it.
        more["onEvent"] = "__CHANNEL__:7";
        return call(command, std::move(more));
    }
    // The events the page's channel received, in order.
    [[nodiscard]] std::vector<std::string> events(const char* window = "main") const {
        std::vector<std::string> texts;
        // The record holds every message the window has received so far, so the list grows across
        // downloads; the cut-body test slices it by the earlier size.
        const auto record = headless::window(handle(), window).value();
        for (const auto& [channel, text] : record.channel_messages) {
            EXPECT_EQ(channel, 7U);
            texts.push_back(text);
        }
        return texts;
    }
    // The requests the server received since the test began, for `path`.
    [[nodiscard]] std::vector<testnet::Request> requests_for(std::string_view path) const {
        std::vector<testnet::Request> found;
        const auto all = server().requests();
        // Starting at seen_ leaves out requests from earlier tests; targets must match the path
        // exactly.
        for (std::size_t i = seen_; i < all.size(); ++i) {
            if (all[i].target == path) found.push_back(all[i]);
        }
        return found;
    }
    // The rejection text the engine gives for an id that is unknown, belongs to another webview or
    // holds the other resource type.
    static std::string invalid(std::uint32_t id) { return "The resource id " + std::to_string(id) + " is invalid."; }

    static inline testnet::Site* site_ = nullptr;
    static inline MinisignKeyPair* keys_ = nullptr;
    static inline std::string* archive_ = nullptr;
    static inline std::string* other_archive_ = nullptr;
    std::size_t seen_ = 0;
    // Optional because the application can only be built in SetUp, after its context is filled in.
    std::optional<quarn::App> app_;
};

TEST_F(Commands, CheckAnswersTheMetadataWithItsKeysInOrderAndEachCheckItsOwnId) {
    const auto first = call("check", json::object());
    ASSERT_TRUE(first.ok) << first.text;
    const std::string rid = std::to_string(first.value["rid"].get<std::uint32_t>());
    // The answer is compared up to `rawJson`: the keys come in the order rid, currentVersion,
    // version, date, body, and the served date `12:30:00.250+02:00` is written back as `.25`.
    EXPECT_EQ(first.text.substr(0, first.text.find(",\"rawJson\"")),
              R"({"rid":)" + rid +
                  R"(,"currentVersion":"1.0.0","version":"1.4.0","date":"2024-05-01T12:30:00.25+02:00","body":"Faster sync")");
    // The description as served, its keys in the server's order.
    const std::string raw = first.text.substr(first.text.find(",\"rawJson\":") + 11);
    const auto served = nlohmann::ordered_json::parse(raw.substr(0, raw.size() - 1));
    std::vector<std::string> keys;
    for (const auto& [key, value] : served.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "notes", "pub_date", "url", "signature"}));
    EXPECT_EQ(served["notes"], "Faster sync");
    // A second check stores a new Update resource with its own id rather than reusing the first.
    EXPECT_NE(found(), first.value["rid"].get<std::uint32_t>());
}

// The engine's version comparator is the application's hook; here it throws.
class CommandsWithAThrowingHook : public Commands {
protected:
    // The comparator throws on any input, so every check ends in an exception inside the command's
    // task.
    [[nodiscard]] harlume::updates::engine::UpdaterPluginOptions plugin_options() const override {
        harlume::updates::engine::UpdaterPluginOptions options;
        options.version_comparator = std::make_shared<const harlume::updates::engine::VersionComparator>(
            [](const semver::Version&, const harlume::updates::engine::RemoteRelease&) -> bool {
                throw std::runtime_error("the comparator broke");
            });
        return options;
    }
};

// An exception that escapes a command's task still answers the call: rejected with the exception's text, which
// standard error shows too.
TEST_F(CommandsWithAThrowingHook, AnExceptionInTheTaskRejectsTheCall) {
    ::testing::internal::CaptureStderr();
    const auto outcome = call("check", json::object());
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(outcome.ok);
    // The rejection value is the exception's message alone, with no prefix added.
    EXPECT_EQ(outcome.value, json("the comparator broke")) << outcome.text;
    EXPECT_NE(said.find("updater command check failed: the comparator broke\n"), std::string::npos) << said;
}

TEST_F(Commands, NothingNewerResolvesWithNullAndStoresNothing) {
    // 204 with an empty body means no newer release.
    serve_release(204);
    const auto outcome = call("check", json::object());
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, "null");
    // The main window's resource table stays empty: a check that finds nothing stores no Update.
    EXPECT_EQ(quarn::WebviewWindow(*handle().get_webview_window("main")).resources()->size(), 0U);
}

TEST_F(Commands, DownloadThenInstallReplacesTheBundleOnceWithTheEvents) {
    const auto rid = found();
    const auto downloaded = download(rid);
    ASSERT_TRUE(downloaded.ok) << downloaded.text;
    const auto bytes_rid = downloaded.value.get<std::uint32_t>();
    // The first event carries the archive's full size as contentLength; each call to events()
    // reads the window's record again.
    std::vector<std::string> expected = {R"({"event":"Started","data":{"contentLength":)" +
                                         std::to_string(archive_->size()) + "}}"};
    EXPECT_EQ(events().front(), expected.front());
    EXPECT_EQ(events().back(), R"({"event":"Finished"})");
    // Every event between Started and Finished must be a Progress event; there may be none.
    for (std::size_t i = 1; i + 1 < events().size(); ++i) EXPECT_TRUE(events()[i].starts_with(R"({"event":"Progress")"));

    const json install_args = {{"updateRid", rid}, {"bytesRid", bytes_rid}, {"restartAfterInstall", true}};
    const auto installed = call("install", install_args);
    ASSERT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(installed.text, "null");
    // The new Info.plist holds the 1.4.0 archive's marker, which shows the running bundle was
    // replaced.
    EXPECT_EQ(harlume::testing::read_file(running_bundle() / "Contents/Info.plist"), "1.4.0");
    EXPECT_TRUE(headless::restarts(handle()).empty());

    // The bytes went with the install; the Update stays for more.
    const auto again = call("install", install_args);
    // The bytes resource was consumed by the first install, so a second one names its id as
    // invalid, while the Update id still serves a new download.
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, json(invalid(bytes_rid)));
    EXPECT_TRUE(download(rid).ok);
}

TEST_F(Commands, IdsOfAnotherWebviewOrTheOtherTypeAreInvalid) {
    const auto rid = found();
    const auto bytes_rid = download(rid).value.get<std::uint32_t>();
    const struct {
        const char* name;
        const char* window;
        const char* command;
        json args;
        std::uint32_t named;
    } cases[] = {
        {"download from another webview", "other", "download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}, rid},
        {"bytes id as the update", "main", "install", {{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}}, bytes_rid},
        {"update id as the bytes", "main", "install", {{"updateRid", rid}, {"bytesRid", rid}}, rid},
        {"install from another webview", "other", "install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}, rid},
    };
    for (const auto& c : cases) {
        const auto outcome = call(c.command, c.args, c.window);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, json(invalid(c.named))) << c.name;
    }
}

// Each command's arguments are decoded field by field, and the first failing field is reported:
// `headers` before `timeout`, `rid` before `onEvent`; a null rejection row checks only that the
// call fails.
TEST_F(Commands, ArgumentsAreDecodedInOrderWithTheFrameworksErrors) {
    const struct {
        const char* command;
        json args;
        const char* rejection;
    } cases[] = {
        {"install", {{"updateRid", 1}, {"bytesRid", 2}, {"restartAfterInstall", "yes"}},
         "invalid args `restartAfterInstall` for command `install`: invalid type: string \"yes\", expected a boolean"},
        {"download_and_install", {{"rid", 1}, {"onEvent", "__CHANNEL__:1"}, {"restartAfterInstall", 1}},
         "invalid args `restartAfterInstall` for command `download_and_install`: invalid type: integer `1`, expected "
         "a boolean"},
        {"download", {{"rid", 1}, {"onEvent", "channel"}},
         "invalid args `onEvent` for command `download`: invalid value: string \"channel\", expected a string in the "
         "`__CHANNEL__:ID` format"},
        {"download", {{"onEvent", 5}}, "invalid args `rid` for command `download`: command download missing required "
                                       "key rid"},
        {"check", {{"headers", json::array({json::array({"X-A"})})}, {"timeout", -1}},
         "invalid args `headers` for command `check`: invalid length 1, expected a tuple of size 2"},
        {"check", {{"timeout", -1}}, "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
        {"check", {{"headers", pairs({{"X-A", "1"}, {"Bad Name", "2"}})}}, "invalid HTTP header name"},
        {"check", {{"headers", pairs({{"X-A", "line\nbreak"}})}}, "failed to parse header value"},
        {"check", {{"proxy", "not a url"}}, nullptr},
    };
    for (const auto& c : cases) {
        const auto outcome = call(c.command, c.args);
        EXPECT_FALSE(outcome.ok) << c.args;
        if (c.rejection) {
            EXPECT_EQ(outcome.value, json(c.rejection)) << c.args;
        }
    }
    // None of these calls reached the server: arguments and headers are refused before any request
    // is made.
    EXPECT_TRUE(requests_for("/latest.json").empty());

    const auto rid = found();
    for (const auto& [name, value, rejection] :
         {std::tuple{"Bad Name", "1", "invalid HTTP header name"}, {"X-A", "a\rb", "failed to parse header value"}}) {
        // A download's own headers are checked the same way, and a bad pair fails the call even
        // after a good one.
        const auto outcome = download(rid, {{"headers", pairs({{"X-Good", "1"}, {name, value}})}});
        EXPECT_EQ(outcome.value, json(rejection));
    }
    EXPECT_TRUE(requests_for(ARCHIVE_PATH).empty());
}

TEST_F(Commands, HeadersOfCheckReplaceAndStayWithTheRecordWhileADownloadsOwnAreANewMap) {
    // Two values for X-A in check's headers leave only the last, `2`, on the request, and that map
    // stays with the Update record.
    const auto rid = found({{"headers", pairs({{"X-A", "1"}, {"X-A", "2"}})}});
    ASSERT_EQ(requests_for("/latest.json").size(), 1U);
    EXPECT_EQ(requests_for("/latest.json")[0].headers_named("X-A"), std::vector<std::string>{"2"});

    ASSERT_TRUE(download(rid).ok);
    ASSERT_TRUE(download(rid, {{"headers", pairs({{"X-A", "1"}, {"X-A", "2"}})}}).ok);
    // A download without headers reuses the record's map; its own headers form a new map that
    // keeps both values, and an empty list sends no X-A at all but still sends `Accept:
    // application/octet-stream`.
    ASSERT_TRUE(download(rid, {{"headers", json::array()}}).ok);
    const auto archives = requests_for(ARCHIVE_PATH);
    ASSERT_EQ(archives.size(), 3U);
    EXPECT_EQ(archives[0].headers_named("X-A"), std::vector<std::string>{"2"});
    EXPECT_EQ(archives[1].headers_named("X-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(archives[2].headers_named("X-A").empty());
    EXPECT_EQ(archives[2].header("Accept"), "application/octet-stream");
}

TEST_F(Commands, EventsOfAnEmptyBodyAFailedStatusAndACutBody) {
    const struct {
        const char* name;
        testnet::Route route;
        std::vector<std::string> first_events;
        bool finished;
    } cases[] = {
        {"empty body", {.path = ARCHIVE_PATH, .body = ""}, {R"({"event":"Finished"})"}, true},
        {"status", {.path = ARCHIVE_PATH, .status = 404, .body = "missing"}, {}, false},
        {"cut", {.path = ARCHIVE_PATH, .body = *archive_, .cut_after = 100},
         {R"({"event":"Started","data":{"contentLength":)" + std::to_string(archive_->size()) + "}}"}, false},
    };
    const auto rid = found();
    // Events accumulate across the three downloads, so before holds the count seen so far, and
    // each case looks only at its own events.
    std::size_t before = 0;
    for (const auto& c : cases) {
        serve_release(200, {c.route});
        const auto outcome = download(rid);
        EXPECT_FALSE(outcome.ok) << c.name;
        const auto all = events();
        const std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        before = all.size();
        ASSERT_GE(seen.size(), c.first_events.size()) << c.name;
        for (std::size_t i = 0; i < c.first_events.size(); ++i) EXPECT_EQ(seen[i], c.first_events[i]) << c.name;
        if (c.first_events.empty()) {
            EXPECT_TRUE(seen.empty()) << c.name;
        }
        const bool finished = !seen.empty() && seen.back() == R"({"event":"Finished"})";
        EXPECT_EQ(finished, c.finished) << c.name;
    }
    // The only resource left is the Update: no failed download stored any bytes.
    EXPECT_EQ(quarn::WebviewWindow(*handle().get_webview_window("main")).resources()->size(), 1U);
}

TEST_F(Commands, BytesOfAnotherReleaseFailTheSignatureAndStayThenAFailedInstallCanBeRetried) {
    const auto rid = found();
    // Another release's archive served under this release's address.
    serve_release(200, {{.path = ARCHIVE_PATH, .body = *other_archive_}});
    auto table = quarn::WebviewWindow(*handle().get_webview_window("main")).resources();
    // The download verifies too: such bytes never become a resource through it.
    EXPECT_FALSE(download(rid).ok);
    // The wrong bytes are put in the table directly, because download refuses them.
    const auto bytes_rid = table->add(std::make_shared<harlume::updates::engine::DownloadedBytes>(
        harlume::updates::engine::DownloadedBytes{harlume::updates::engine::ArchiveBytes::copy_of(
            {reinterpret_cast<const std::uint8_t*>(other_archive_->data()), other_archive_->size()})}));
    const json args = {{"updateRid", rid}, {"bytesRid", bytes_rid}};
    const auto refused = call("install", args);
    EXPECT_FALSE(refused.ok);
    // A refused install leaves both the Update and the bytes in the table.
    EXPECT_TRUE(table->get<harlume::updates::engine::UpdateResource>(rid));
    EXPECT_TRUE(table->get<harlume::updates::engine::DownloadedBytes>(bytes_rid));

    serve_release(200);
    const auto good = download(rid);
    ASSERT_TRUE(good.ok);
    const auto good_rid = good.value.get<std::uint32_t>();
    // A failed install (the bundle cannot be replaced) leaves the bytes for another attempt.
    const auto bundle = running_bundle();
    // Moving the bundle away makes the install fail; once it is moved back, the same bytes id
    // installs.
    fs::rename(bundle, bundle.string() + ".away");
    EXPECT_FALSE(call("install", {{"updateRid", rid}, {"bytesRid", good_rid}}).ok);
    fs::rename(bundle.string() + ".away", bundle);
    EXPECT_TRUE(call("install", {{"updateRid", rid}, {"bytesRid", good_rid}}).ok);
}

TEST_F(Commands, DownloadAndInstallInstallsWithoutAResourceAndNeverRestarts) {
    const auto rid = found();
    const auto outcome = download(rid, {{"restartAfterInstall", true}}, "download_and_install");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "null");
    // The table holds just the Update: download_and_install installs without storing the bytes.
    EXPECT_EQ(quarn::WebviewWindow(*handle().get_webview_window("main")).resources()->size(), 1U);
    EXPECT_EQ(harlume::testing::read_file(running_bundle() / "Contents/Info.plist"), "1.4.0");
    // restartAfterInstall was true, and still no restart is recorded.
    EXPECT_TRUE(headless::restarts(handle()).empty());
}

TEST_F(Commands, AProxyOfCheckServesEveryLaterDownloadOfTheRecord) {
    auto proxy = testnet::Proxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    const auto rid = found({{"proxy", proxy->url()}});
    ASSERT_TRUE(download(rid).ok);
    ASSERT_TRUE(download(rid, {{"headers", json::array()}}).ok);
    // Three tunnels: the check and both downloads, including the one with its own headers, all go
    // through the proxy given to check.
    EXPECT_EQ(proxy->tunnels(), std::vector<std::string>(3, std::string(HOST) + ":443"));
}

TEST_F(Commands, ATimeoutOfCheckLimitsOnlyTheReleaseRequest) {
    // The archive route answers after 700 ms; a download's own 200 ms timeout is shorter and
    // fails, while the check's 5000 ms does not limit the download.
    serve_release(200, {{.path = ARCHIVE_PATH, .body = *archive_, .delay = std::chrono::milliseconds(700)}});
    const auto rid = found({{"timeout", 5000}});
    EXPECT_TRUE(download(rid).ok);
    EXPECT_FALSE(download(rid, {{"timeout", 200}}).ok);
    // The hanging release route makes check fail with its 200 ms timeout instead of waiting.
    serve_release(200, {{.path = "/latest.json", .hang = true}});
    EXPECT_FALSE(call("check", {{"timeout", 200}}).ok);
}

}  // namespace

// The installs replace the bundle the program runs from: the program copies itself into a bundle of its own in a
// temporary folder, runs there, and removes the folder when the copy has ended.
int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // A program not already inside a `MacOS` folder copies itself into a fresh bundle, runs the
    // copy with the same arguments, and returns its exit code.
    if (self.parent_path().filename() != "MacOS") {
        std::string pattern = (fs::temp_directory_path() / "commands-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern then names the folder it created; failure
        // ends the run with 2.
        if (::mkdtemp(pattern.data()) == nullptr) return 2;
        const fs::path macos = fs::path(pattern) / "Harlume.app/Contents/MacOS";
        fs::create_directories(macos);
        fs::copy_file(self, macos / self.filename());
        const pid_t child = ::fork();
        // The child becomes the copied program; if execv fails, _exit(127) ends it without running
        // the parent's exit handlers.
        if (child == 0) {
            ::execv((macos / self.filename()).c_str(), argv);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        fs::remove_all(pattern);
        // A copy ended by a signal yields 1, so a crash is never reported as success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    // Three levels up from `Harlume.app/Contents/MacOS/<program>` is the bundle the installs
    // replace.
    bundle_path = self.parent_path().parent_path().parent_path();
    // Network isolation is set up before any test runs, and each test skips when it failed.
    testnet::isolate();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The commands ran on the process-wide runtime: its workers end here, and with them what the TLS library keeps
    // per thread, before the leak check at exit looks.
    runtime::global().stop();
    return result;
}
