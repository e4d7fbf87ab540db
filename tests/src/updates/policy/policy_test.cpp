// The update policy in the real program on the headless backend, with the real engine against a local HTTPS server
// (harlume.com on 127.0.0.1, trusted through a test CA inside the test's namespaces) and archives signed by minisign.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/runtime/runtime.h"
#include "main_program.h"
#include "minisign_fixture.h"
#include "net.h"
#include "quarn/headless.h"
#include "support.h"
#include "updates/updates.h"

namespace {

using namespace std::chrono_literals;
using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;
using harlume::testing::TemporaryHome;
using harlume::updates::CheckMode;
using harlume::updates::Updates;
namespace headless = quarn::headless;
namespace fs = std::filesystem;

// The three modes differ in two flags: report_none makes a check that finds nothing say so, and
// install_now makes a found update install at once instead of being offered in the tray and by a
// notice.
constexpr CheckMode MANUAL{.install_now = false, .report_none = true};
constexpr CheckMode PERIODIC{.install_now = false, .report_none = false};
constexpr CheckMode FIRST{.install_now = true, .report_none = false};
// The English hint that ends the body of every update notice; when the notes are not blank they
// come first, on the line before it.
const std::string HINT_EN = "Click here to update, Harlume restarts afterwards.";

// The checks run on the process-wide runtime; its workers end before the process does, so that what they hold of the
// TLS library goes while the library is still there.
class StopRuntimeAtEnd : public ::testing::Environment {
public:
    // A global environment's TearDown runs once after every suite has finished, which is still
    // before static objects are destroyed.
    void TearDown() override { runtime::global().stop(); }
};
// Registered during static initialisation so that gtest holds the environment before main runs;
// gtest takes ownership of the object passed to it.
const auto* const stop_runtime_at_end = ::testing::AddGlobalTestEnvironment(new StopRuntimeAtEnd);

// LC_ALL, LC_MESSAGES and LANG are removed so that LANGUAGE alone decides which translation the
// program picks.
void use_language(const char* language) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    ::setenv("LANGUAGE", language, 1);
}

// One check to its end, the test's thread serving as the main thread meanwhile.
void run_check(const quarn::AppHandle& app, CheckMode mode) {
    // use_future yields a future that becomes ready when the coroutine ends, and it carries any
    // exception the check throws.
    auto done = asio::co_spawn(runtime::global().executor(), harlume::updates::check_for_updates(app, mode),
                               asio::use_future);
    // The check hands work to the main thread, so the test pumps the app's main-thread queue until
    // the future is ready; 30 s bounds a check that never ends.
    ASSERT_TRUE(headless::pump_until(app, [&] { return done.wait_for(0s) == std::future_status::ready; }, 30s));
    // get rethrows whatever the check threw; TheFirstCheckInstallsAtOnceAndRestarts relies on this
    // to see headless::Restarted.
    done.get();
}

// A copy of what the pending slot holds, so a test compares plain values and never keeps a
// reference into the shared slot.
struct Pending {
    std::string version;
    std::size_t bytes = 0;
};
std::optional<Pending> pending(const quarn::AppHandle& app) {
    auto& slot = app.state<Updates>().pending;
    // The slot is also written by checks on the runtime's worker threads, so it is read only under
    // its own lock.
    std::scoped_lock lock(slot.lock);
    if (!slot.value) return std::nullopt;
    return Pending{slot.value->update.version, slot.value->bytes.size()};
}

// Looks up the tray menu item whose id is "update"; when there is none, "(no item)" makes an
// EXPECT_EQ fail with a readable value.
std::string update_item_text(const quarn::AppHandle& app) {
    const auto tray = headless::tray(app, "main");
    for (const auto& item : tray->menu) {
        if (item.id == "update") return item.text;
    }
    return "(no item)";
}

// A release archive: a bundle with a main program that can start and a shell script naming its version.
std::string make_archive(const fs::path& folder, const std::string& version) {
    // The bundle is built under a folder named after the version, and tar's -C puts only
    // Harlume.app, with paths relative to it, into the archive.
    const auto root = folder / ("bundle-" + version);
    harlume::testing::put_main_program(root / "Harlume.app");
    // TheFirstCheckInstallsAtOnceAndRestarts looks for this exact script text in the installed
    // bundle.
    harlume::testing::write_file(root / "Harlume.app/Contents/MacOS/harlume", "#!/bin/sh\necho " + version + "\n");
    const auto archive = folder / ("harlume-" + version + ".tar.gz");
    harlume::testing::run_checked({"tar", "-czf", archive.string(), "-C", root.string(), "Harlume.app"});
    // The archive's bytes are what release() signs and what serve() hands out at /harlume.tar.gz.
    return harlume::testing::read_file(archive);
}

class UpdatePolicy : public ::testing::Test {
protected:
    // The server, both key pairs and the archive are made once per suite and kept in static raw
    // pointers; without namespace isolation nothing is made, and SetUp skips every test.
    static void SetUpTestSuite() {
        if (!testnet::isolated()) return;
        auto site = testnet::Site::start({"harlume.com"});
        ASSERT_TRUE(site) << site.error();
        // The site is moved onto the heap so that it lives until TearDownTestSuite; server_ points
        // into it and is valid only as long as site_ is.
        site_ = new testnet::Site(std::move(*site));
        server_ = &site_->server;
        key_ = new MinisignKeyPair();
        other_key_ = new MinisignKeyPair();
        files_ = new testnet::TempDir();
        // There is only one archive: every release description, whatever version it announces,
        // points at these bytes.
        archive_ = make_archive(files_->path(), "0.3.3");
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this teardown also holds after SetUpTestSuite
        // returned early.
        delete files_;
        delete other_key_;
        delete key_;
        delete site_;
    }

    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        // A null server_ here means the site failed to start in SetUpTestSuite.
        ASSERT_NE(server_, nullptr);
        use_language("en");
        // Each test starts with release 0.3.3, notes "Fixes", signed by key_; a test that needs
        // other routes calls serve again.
        serve({release("0.3.3", "Fixes")});
    }
    // The program ends at the end of each test, so the next test starts a fresh one.
    void TearDown() override { app_.reset(); }

    // The URL of path on the test server under the host harlume.com; base_url supplies the scheme
    // and the port.
    static std::string address(const std::string& path) { return server_->base_url("harlume.com") + path; }

    // The release description for `version`, whose archive is /harlume.tar.gz signed by `signer`.
    static std::string release(const std::string& version, const std::optional<std::string>& notes,
                               const MinisignKeyPair* signer = nullptr) {
        // The trusted comment "version:<version>" binds the signature to the announced version.
        // The signer defaults to key_, the key the program is started with; other_key_ gives a
        // signature that the program must refuse.
        const auto signature = (signer ? signer : key_)->sign(archive_, SignatureAlgorithm::Prehashed,
                                                              "version:" + version);
        // The engine reads the version and a platform entry holding the archive URL and the Base64
        // of the whole minisign signature file.
        nlohmann::json description = {
            {"version", version},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"darwin-x86_64",
               {{"url", address("/harlume.tar.gz")}, {"signature", harlume::testing::base64_encode(signature)}}}}}};
        // A nullopt leaves the field out entirely, so absent notes are tested apart from blank
        // ones.
        if (notes) description["notes"] = *notes;
        return description.dump();
    }

    // The description at /latest.json and the archive; `archive` replaces the archive's route.
    static void serve(const std::vector<std::string>& description, std::optional<testnet::Route> archive = {}) {
        // Only the first description is served. An empty vector means there is no release, and
        // /latest.json then answers 204 with an empty body.
        testnet::Route latest{.path = "/latest.json", .body = description.empty() ? "" : description.front()};
        if (description.empty()) latest.status = 204;
        // A replacement route keeps its own status, body and cut, but its path is always forced to
        // the archive's.
        testnet::Route bytes = archive.value_or(testnet::Route{.body = archive_});
        bytes.path = "/harlume.tar.gz";
        server_->set_routes({latest, bytes});
    }

    // The program, checking the test server with the test key; its schedule waits as given.
    const quarn::AppHandle& start(harlume::updates::ScheduleDelays schedule = harlume::testing::NO_SCHEDULE,
                                  std::string endpoint = address("/latest.json"),
                                  harlume::updates::engine::UpdaterPluginOptions updater = {}) {
        // Only the endpoint and the public key differ from the test settings; the key is the
        // Base64 of the whole public-key file, the same encoding release() uses for signatures.
        auto settings = harlume::testing::test_settings();
        settings.update_endpoint = std::move(endpoint);
        settings.update_pubkey = harlume::testing::base64_encode(key_->public_key_file());
        // emplace destroys any program still held before it builds the new one, and the returned
        // handle is valid only until app_ is reset.
        app_.emplace(harlume::testing::build_program(false, settings, schedule, std::move(updater)));
        harlume::testing::start_built_program(*app_);
        return app_->handle();
    }

    // The server's log spans the whole suite, so tests compare this count with one they took
    // earlier, not with zero.
    [[nodiscard]] std::size_t archive_downloads() const {
        std::size_t count = 0;
        for (const auto& request : server_->requests()) count += request.target == "/harlume.tar.gz";
        return count;
    }

    // The notifications shown so far, as title and body.
    static std::vector<std::pair<std::string, std::string>> notices(const quarn::AppHandle& app) {
        std::vector<std::pair<std::string, std::string>> shown;
        for (const auto& record : headless::notifications(app)) {
            shown.emplace_back(record.options.title, record.options.message);
        }
        return shown;
    }

    // These are shared by every test of the suite; each test's own state is home_ and app_.
    static inline testnet::Site* site_ = nullptr;
    static inline testnet::Server* server_ = nullptr;
    static inline MinisignKeyPair* key_ = nullptr;
    static inline MinisignKeyPair* other_key_ = nullptr;
    static inline testnet::TempDir* files_ = nullptr;
    static inline std::string archive_;

    TemporaryHome home_;
    // This is optional so that looping tests can end one program and start another within the same
    // test.
    std::optional<quarn::App> app_;
};

TEST_F(UpdatePolicy, AManualCheckThatFindsNothingSaysSoInTheUsersLanguage) {
    struct Case {
        const char* language;
        std::vector<std::string> description;  // empty: 204
        bool reachable;
        const char* body;
    };
    // Three ways to find nothing. A release of 0.3.2 is no newer than the running 0.3.2, the
    // second case answers 204, and port 1 is unreachable. A manual check reports each of them with
    // the same notice, in the language that was set.
    const std::vector<Case> cases = {
        {"nl", {release("0.3.2", "Same")}, true, "Je hebt de nieuwste versie."},
        {"de", {}, true, "Du hast die neueste Version."},
        {"en", {}, false, "You have the latest version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        use_language(c.language);
        serve(c.description);
        // Taken before the check, so that the later comparison shows this check downloaded
        // nothing.
        const auto downloads = archive_downloads();
        const auto& app = start(harlume::testing::NO_SCHEDULE,
                                c.reachable ? address("/latest.json") : "https://harlume.com:1/latest.json");
        // With nothing pending, choosing the tray's update item starts a manual check.
        headless::choose_menu_item(app, "main", "update");
        ASSERT_TRUE(headless::wait_for_notifications(app, 1, 20s));
        EXPECT_EQ(notices(app), (std::vector<std::pair<std::string, std::string>>{{"Harlume", c.body}}));
        EXPECT_EQ(archive_downloads(), downloads);
        EXPECT_FALSE(pending(app));
        // Ends this case's program so the next case starts in its own language with its own
        // endpoint.
        app_.reset();
    }
}

TEST_F(UpdatePolicy, AFoundUpdateIsOfferedInTheTrayAndByANoticeInTheUsersLanguage) {
    struct Case {
        const char* language;
        std::optional<std::string> notes;
        const char* item;
        const char* title;
        std::string body;
    };
    const std::string languages = R"({"nl": "Verbeteringen", "en": "Fixes"})";
    // Plain notes are trimmed, for example "  Fixes  " becomes "Fixes". An object without the
    // user's language falls back to "en", and with no "en" there are no notes. An object with a
    // non-string value is shown as its raw text. Blank or absent notes leave only the hint.
    const std::vector<Case> cases = {
        {"en", "  Fixes  ", "Update to 0.3.3 (restart)", "New version of Harlume: 0.3.3", "Fixes\n" + HINT_EN},
        {"de", languages, "Auf 0.3.3 aktualisieren (Neustart)", "Neue Version von Harlume: 0.3.3",
         "Fixes\nKlicke hier zum Aktualisieren, Harlume startet danach neu."},
        {"nl", languages, "Bijwerken naar 0.3.3 (herstart)", "Nieuwe versie van Harlume: 0.3.3",
         "Verbeteringen\nKlik hier om bij te werken, Harlume start daarna opnieuw."},
        {"en", R"({"de": "Nur Deutsch"})", "Update to 0.3.3 (restart)", "New version of Harlume: 0.3.3", HINT_EN},
        {"en", R"({"en": "Fixes", "build": 7})", "Update to 0.3.3 (restart)", "New version of Harlume: 0.3.3",
         R"({"en": "Fixes", "build": 7})" "\n" + HINT_EN},
        {"en", " \n\t ", "Update to 0.3.3 (restart)", "New version of Harlume: 0.3.3", HINT_EN},
        {"en", std::nullopt, "Update to 0.3.3 (restart)", "New version of Harlume: 0.3.3", HINT_EN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.notes.value_or("(none)"));
        use_language(c.language);
        serve({release("0.3.3", c.notes)});
        const auto& app = start();
        // A periodic check offers what it finds rather than installing it, so the update waits in
        // the slot.
        run_check(app, PERIODIC);
        EXPECT_EQ(update_item_text(app), c.item);
        ASSERT_TRUE(headless::wait_for_notifications(app, 1));
        EXPECT_EQ(notices(app), (std::vector<std::pair<std::string, std::string>>{{c.title, c.body}}));
        ASSERT_TRUE(pending(app));
        EXPECT_EQ(pending(app)->version, "0.3.3");
        // The slot holds the whole downloaded archive, byte for byte in size.
        EXPECT_EQ(pending(app)->bytes, archive_.size());
        app_.reset();
    }
}

TEST_F(UpdatePolicy, AFailedDownloadOrSignatureShowsNothingAndKeepsWhatWasPending) {
    const auto& app = start();
    // The first check fills the slot with 0.3.3 and shows one notice; every case below then fails
    // after finding 0.3.4.
    run_check(app, PERIODIC);
    ASSERT_TRUE(headless::wait_for_notifications(app, 1));
    struct Case {
        const char* name;
        std::string description;
        std::optional<testnet::Route> archive;
    };
    // The three cases are a server error, a connection cut after 100 bytes of the archive, and a
    // signature from a key the program does not trust.
    const std::vector<Case> cases = {
        {"status 500", release("0.3.4", "Later"), testnet::Route{.status = 500, .body = "broken"}},
        {"cut short", release("0.3.4", "Later"), testnet::Route{.body = archive_, .cut_after = 100}},
        {"another key", release("0.3.4", "Later", other_key_), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({c.description}, c.archive);
        // Even a manual check, which reports when it finds nothing, shows nothing when it fails
        // after finding an update: the notice count stays at 1.
        run_check(app, MANUAL);
        EXPECT_EQ(headless::notifications(app).size(), 1u);
        ASSERT_TRUE(pending(app));
        EXPECT_EQ(pending(app)->version, "0.3.3");
        EXPECT_EQ(update_item_text(app), "Update to 0.3.3 (restart)");
    }
}

TEST_F(UpdatePolicy, TwoQuickChoicesOfUpdateAreTwoChecksWithTwoDownloads) {
    const auto& app = start();
    const auto downloads = archive_downloads();
    // The two choices come back to back, each starting its own check; neither is dropped or merged
    // with the other.
    headless::choose_menu_item(app, "main", "update");
    headless::choose_menu_item(app, "main", "update");
    ASSERT_TRUE(headless::pump_until(app, [&] { return headless::notifications(app).size() == 2; }, 30s));
    EXPECT_EQ(archive_downloads(), downloads + 2);
    // Both checks find the same 0.3.3 and show identical notices.
    EXPECT_EQ(notices(app)[0], notices(app)[1]);
    EXPECT_EQ(update_item_text(app), "Update to 0.3.3 (restart)");
    ASSERT_TRUE(pending(app));
    EXPECT_EQ(pending(app)->version, "0.3.3");
}

// The install replaces the bundle of the running program, so this test runs again from a copy of this program inside
// an application bundle of its own; the copy's exit status says whether it passed.
TEST_F(UpdatePolicy, TheFirstCheckInstallsAtOnceAndRestarts) {
    // The filter runs only this test in the copy and is also the argument list the copy expects
    // its restart to be given.
    const std::string filter = "--gtest_filter=UpdatePolicy.TheFirstCheckInstallsAtOnceAndRestarts";
    // The outer run: without the variable, this process builds the bundle and runs the copy, and
    // the copy runs the body below.
    if (std::getenv("HARLUME_TEST_IN_BUNDLE") == nullptr) {
        // The copy sits where a bundle keeps its main program, inside Harlume.app in the suite's
        // temporary folder, so the install has a bundle to replace.
        const auto program = files_->path() / "Harlume.app/Contents/MacOS/update_policy_test";
        fs::create_directories(program.parent_path());
        // On Linux, /proc/self/exe names the running executable, so this copies this test program.
        fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
        ::setenv("HARLUME_TEST_IN_BUNDLE", "1", 1);
        // The copy inherits the variable and so takes the inner path; its quoted path survives the
        // shell, and status 0 means its test passed.
        const int status = std::system(("'" + program.string() + "' " + filter).c_str());
        ::unsetenv("HARLUME_TEST_IN_BUNDLE");
        EXPECT_EQ(status, 0);
        // The bundle now holds the release: its script, and its main program in place of the test program.
        EXPECT_EQ(harlume::testing::read_file(program.parent_path() / "harlume"), "#!/bin/sh\necho 0.3.3\n");
        EXPECT_EQ(harlume::testing::read_file(program), harlume::testing::read_file("/bin/true"));
        return;
    }
    const auto& app = start();
    // FIRST installs what it finds at once; the restart surfaces as headless::Restarted, rethrown
    // by run_check's done.get().
    EXPECT_THROW(run_check(app, FIRST), headless::Restarted);
    // Restarted with the arguments of this run, after the marker was written; nothing was shown before.
    EXPECT_EQ(headless::restarts(app), (std::vector<std::vector<std::string>>{{filter}}));
    EXPECT_EQ(headless::exit_code(app), quarn::RESTART_EXIT_CODE);
    EXPECT_FALSE(pending(app));
    EXPECT_TRUE(headless::notifications(app).empty());
    // The marker holds the version, a line feed, then the notes.
    EXPECT_EQ(harlume::testing::read_file(*harlume::updates::just_updated_path(app)), "0.3.3\nFixes");
}

TEST_F(UpdatePolicy, AFailedFirstInstallEmptiesTheSlotLeavesTheMarkerAndShowsNothing) {
    // This test program is no application bundle, so the install refuses to replace its folder.
    serve({release("0.3.3", R"({"en": "Fixes", "de": "Korrekturen"})")});
    const auto& app = start();
    // No exception here: the install failed, so there was no restart.
    run_check(app, FIRST);
    EXPECT_FALSE(pending(app));
    EXPECT_TRUE(headless::restarts(app).empty());
    EXPECT_TRUE(headless::notifications(app).empty());
    // With the slot empty again, the tray item offers a check instead of an update.
    EXPECT_EQ(update_item_text(app), "Check for updates");
    const auto marker = harlume::updates::just_updated_path(app);
    ASSERT_TRUE(marker);
    // The marker exists although the install failed, so it was written before the install was
    // attempted.
    EXPECT_EQ(harlume::testing::read_file(*marker), "0.3.3\nFixes");
}

TEST_F(UpdatePolicy, TheMarkerIsWrittenBeforeTheSecondVerification) {
    const auto& app = start();
    run_check(app, PERIODIC);
    {
        // The waiting bytes change after the download: the second verification refuses them.
        auto& slot = app.state<Updates>().pending;
        std::scoped_lock lock(slot.lock);
        ASSERT_TRUE(slot.value);
        // The bytes are copied, the lowest bit of the last byte is flipped, and new ArchiveBytes
        // are built from them, all under the slot's lock.
        std::vector<std::uint8_t> changed(slot.value->bytes.begin(), slot.value->bytes.end());
        changed.back() ^= 1;
        slot.value->bytes = harlume::updates::engine::ArchiveBytes::copy_of(changed);
    }
    use_language("de");
    // The install is called directly, without a click, so the only thing that can refuse it is the
    // second verification.
    harlume::updates::install_pending_update(app);
    // The slot is emptied even when the verification refuses the bytes.
    EXPECT_FALSE(pending(app));
    EXPECT_TRUE(headless::restarts(app).empty());
    // The marker exists, so it was written before the verification refused the bytes.
    EXPECT_EQ(harlume::testing::read_file(*harlume::updates::just_updated_path(app)), "0.3.3\nFixes");
}

TEST_F(UpdatePolicy, AClickOnTheNoticeInstallsWhatIsPendingThenAndNothingWhenNothingIs) {
    const auto& app = start();
    run_check(app, PERIODIC);
    ASSERT_TRUE(headless::wait_for_notifications(app, 1));
    // A newer release replaces the pending one before the user clicks the first notice.
    serve({release("0.3.4", "Newer")});
    run_check(app, PERIODIC);
    ASSERT_TRUE(headless::wait_for_notifications(app, 2));
    EXPECT_EQ(update_item_text(app), "Update to 0.3.4 (restart)");
    // The click on the first notice, the one shown for 0.3.3, installs whatever is pending at the
    // time of the click, which is now 0.3.4.
    headless::answer_notification(app, 0, quarn::NotificationResponse::Click);
    ASSERT_TRUE(headless::pump_until(app, [&] { return !pending(app); }));
    // The install took 0.3.4 (its marker says so) and failed here, outside a bundle: no restart.
    EXPECT_EQ(harlume::testing::read_file(*harlume::updates::just_updated_path(app)), "0.3.4\nNewer");
    EXPECT_TRUE(headless::restarts(app).empty());
    // The second notice's click finds nothing pending.
    fs::remove(*harlume::updates::just_updated_path(app));
    headless::answer_notification(app, 1, quarn::NotificationResponse::Click);
    // The predicate is never true, so this is a fixed 200 ms of pumping for the click to take
    // effect.
    headless::pump_until(app, [] { return false; }, 200ms);
    EXPECT_FALSE(fs::exists(*harlume::updates::just_updated_path(app)));
    EXPECT_TRUE(headless::restarts(app).empty());
    EXPECT_EQ(headless::notifications(app).size(), 2u);
}

TEST_F(UpdatePolicy, TheScheduleWaitsTheIntervalFromTheEndOfEachCheckAndNeverOverlaps) {
    constexpr auto interval = 300ms;
    // Every check lasts at least 400 ms, longer than the 300 ms interval. A schedule counted from
    // the start of each check would overlap the next one, but one counted from its end does not.
    server_->set_routes({{.path = "/latest.json", .status = 204, .delay = 400ms}});
    // Connections made earlier in the suite stay in the log, so only those after this index belong
    // to this test.
    const auto before = server_->connections().size();
    const auto& app = start({.first_check = 50ms, .interval = interval});
    // Samples of the server's log: when each request was first seen and when its connection was seen ended.
    std::vector<std::chrono::steady_clock::time_point> seen, ended;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ended.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        // Pumping in 5 ms slices lets the checks progress on the main thread while the log is
        // sampled between slices.
        headless::pump_until(app, [] { return false; }, 5ms);
        const auto connections = server_->connections();
        const auto now = std::chrono::steady_clock::now();
        std::size_t open = 0;
        for (std::size_t i = before; i < connections.size(); ++i) {
            const std::size_t index = i - before;
            // The size test records each connection only on its first sighting, so seen[i] and
            // ended[i] stay in connection order.
            if (connections[i].request && seen.size() == index) seen.push_back(now);
            if (connections[i].ending != testnet::Connection::Ending::Open && ended.size() == index) {
                ended.push_back(now);
            }
            // Each check's connection is open at most while its check runs, so two open
            // connections at once mean overlapping checks.
            open += connections[i].ending == testnet::Connection::Ending::Open;
        }
        EXPECT_LE(open, 1u) << "two checks of the schedule at once";
    }
    ASSERT_GE(ended.size(), 3u);
    // For example, the first check starts at 50 ms and ends near 450 ms, so the second must not be
    // seen before about 750 ms, less the 30 ms allowed for sampling.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // The log is sampled every few milliseconds: allow for that much.
        EXPECT_GE(seen[i] - ended[i - 1], interval - 30ms) << "check " << i;
    }
    // Periodic checks that find nothing show nothing.
    EXPECT_TRUE(headless::notifications(app).empty());
}

// A check that stalls (an endpoint that never answers) or throws (here from the engine's version comparator) ends
// like any other failed check, and the schedule checks again after it.
TEST_F(UpdatePolicy, TheScheduleChecksAgainAfterAStalledOrThrowingCheck) {
    // The stall limit makes the client give up on a server that never answers, so the stalled
    // check ends within a bounded time.
    harlume::updates::engine::UpdaterPluginOptions stalling;
    stalling.configure_client = std::make_shared<const harlume::updates::engine::ConfigureClient::element_type>(
        [](http::ClientBuilder builder) { return std::move(builder.stall_limit(1024, 1s)); });
    harlume::updates::engine::UpdaterPluginOptions throwing;
    // This comparator throws for every release, so the check fails after reading the description
    // and before any download.
    throwing.version_comparator = std::make_shared<const harlume::updates::engine::VersionComparator>(
        [](const semver::Version&, const harlume::updates::engine::RemoteRelease&) -> bool {
            throw std::runtime_error("the comparator broke");
        });
    const struct {
        const char* name;
        testnet::Route latest;
        harlume::updates::engine::UpdaterPluginOptions options;
        const char* said;  // on standard error
    } cases[] = {
        {"stalled", {.path = "/latest.json", .hang = true}, stalling, ""},
        {"threw", {.path = "/latest.json", .body = release("0.3.3", "Fixes")}, throwing,
         "update check failed: the comparator broke\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only /latest.json is routed; neither case reaches the archive.
        server_->set_routes({c.latest});
        const auto before = server_->connections().size();
        ::testing::internal::CaptureStderr();
        const auto& app = start({.first_check = 50ms, .interval = 200ms}, address("/latest.json"), c.options);
        // The first check has ended (the client gave up on the silent server) and a later one has asked again.
        const bool again = headless::pump_until(app, [&] {
            const auto connections = server_->connections();
            return connections.size() >= before + 2 && connections[before].ending != testnet::Connection::Ending::Open &&
                   connections[before + 1].request.has_value();
        }, 20s);
        // The program ends before the capture stops, so all of its writes to standard error fall
        // inside the capture.
        app_.reset();
        const auto said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(again);
        // An empty expected text means this case does not check standard error.
        if (*c.said != '\0') {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
}

// The notice after an update, decided by the marker at start.
TEST_F(UpdatePolicy, TheMarkerAtStartIsShownOnceWhenItNamesTheRunningVersion) {
    struct Case {
        const char* name;
        const char* language;
        std::string marker;
        std::optional<std::pair<std::string, std::string>> notice;
        bool deleted;
    };
    // The running version is 0.3.2. A marker naming it is shown once and deleted, and line feeds
    // or a trailing carriage return around the notes are dropped. A marker naming another version
    // is deleted without a notice. One whose notes are not UTF-8 stays, with no notice.
    const std::vector<Case> cases = {
        {"notes", "en", "0.3.2\nFixes\nand more", std::pair{"Harlume was updated to 0.3.2", "Fixes\nand more"}, true},
        {"no line feed", "en", "0.3.2", std::pair{"Harlume was updated to 0.3.2", "Ready to go."}, true},
        {"carriage return", "en", "0.3.2\r\nFixes\r\n", std::pair{"Harlume was updated to 0.3.2", "Fixes"}, true},
        {"empty notes, Dutch", "nl", "0.3.2\n \n", std::pair{"Harlume is bijgewerkt naar 0.3.2", "Klaar voor gebruik."},
         true},
        {"German", "de", "0.3.2\nNeu", std::pair{"Harlume wurde auf 0.3.2 aktualisiert", "Neu"}, true},
        {"another version", "en", "0.3.3\nFixes", std::nullopt, true},
        {"not UTF-8", "en", "0.3.2\n\xff\xfe", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_language(c.language);
        // The marker lives in the program's data folder under XDG_DATA_HOME, named by the test
        // settings' identifier.
        const auto data = fs::path(std::getenv("XDG_DATA_HOME")) / harlume::testing::test_settings().identifier;
        fs::create_directories(data);
        harlume::testing::write_file(data / "just-updated.txt", c.marker);
        const auto& app = start();
        if (c.notice) {
            ASSERT_TRUE(headless::wait_for_notifications(app, 1));
            EXPECT_EQ(notices(app), (std::vector<std::pair<std::string, std::string>>{*c.notice}));
            // A click does nothing further: the window is not even shown.
            const auto operations = headless::window(app, "main")->operations;
            headless::answer_notification(app, 0, quarn::NotificationResponse::Click);
            headless::pump_until(app, [] { return false; }, 50ms);
            EXPECT_EQ(headless::window(app, "main")->operations, operations);
        } else {
            // No notice appears within 200 ms.
            EXPECT_FALSE(headless::wait_for_notifications(app, 1, 200ms));
        }
        EXPECT_EQ(fs::exists(data / "just-updated.txt"), !c.deleted);
        app_.reset();
        // Needed for the case whose marker stays, so the next case starts without one.
        fs::remove(data / "just-updated.txt");
    }
}

// A marker that cannot be read (a folder, a pipe) gives no notice and stays, and start-up goes on: the tray and the
// main window are built.
TEST_F(UpdatePolicy, AMarkerThatCannotBeReadStaysAndStartUpGoesOn) {
    const auto data = fs::path(std::getenv("XDG_DATA_HOME")) / harlume::testing::test_settings().identifier;
    const auto marker = data / "just-updated.txt";
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"folder", [&] { fs::create_directories(marker / "inside"); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
        // A sparse file far larger than any marker: not read into memory.
        {"huge", [&] {
             { std::ofstream(marker) << "0.0.0\n"; }
             // The size is 2^40 bytes, 1 TiB, left sparse; a start-up that read the whole marker
             // would not get through it.
             fs::resize_file(marker, std::uintmax_t{1} << 40);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(data);
        make();
        const auto& app = start();
        EXPECT_TRUE(headless::window(app, "main").has_value());
        EXPECT_EQ(update_item_text(app), "Check for updates");
        EXPECT_FALSE(headless::wait_for_notifications(app, 1, 200ms));
        // symlink_status lets a folder or a pipe count as existing, whatever kind of file it is.
        EXPECT_TRUE(fs::exists(fs::symlink_status(marker)));
        app_.reset();
        // remove_all also removes the folder case's marker with its contents.
        fs::remove_all(marker);
    }
}

}  // namespace

namespace {

// The whole text is trimmed of white space, including no-break and ideographic spaces but not a
// byte-order mark. If what is left is a JSON object whose values are all strings, the result is
// the user's language's value, else the "en" value, else empty. Anything else is returned as the
// trimmed text, and keys match case-sensitively.
TEST(LocalizedNotes, PickTheUsersLanguageFromAnObjectOfStringsAndLeaveAnythingElseTrimmed) {
    struct Case {
        const char* language;
        std::optional<std::string> notes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"de", R"({"nl": "NL", "en": "EN"})", "EN"},
        {"nl", R"( {"nl": " NL ", "en": "EN"} )", " NL "},  // the value itself is not trimmed
        {"en", R"({"de": "DE"})", ""},
        {"en", R"({"EN": "capitals"})", ""},
        {"en", "{}", ""},
        {"en", R"({"en": "EN", "n": 1})", R"({"en": "EN", "n": 1})"},
        {"en", R"({"en": "EN"} trailing)", R"({"en": "EN"} trailing)"},
        {"en", R"(["en", "EN"])", R"(["en", "EN"])"},
        {"en", R"("EN")", R"("EN")"},
        {"en", " \uFEFF{\"en\": \"EN\"}\n", "\uFEFF{\"en\": \"EN\"}"},  // a byte-order mark is not white space
        {"en", "\u00a0 plain text\u3000\n", "plain text"},
        {"en", " \t\n", ""},
        {"en", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes.value_or("(none)"));
        use_language(c.language);
        // Absent notes, blank notes and an object with neither the user's language nor "en" all
        // give the empty string.
        EXPECT_EQ(harlume::updates::localized_notes(c.notes), c.expected);
    }
}

}  // namespace
