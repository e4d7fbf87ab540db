// A real update of the real program: a build of 0.3.2 with a test key, installed as a bundle in a temporary folder,
// finds 0.3.3 (packed by tar, signed by minisign) at the product's update address, which a local HTTPS server answers
// (harlume.com on 127.0.0.1, the test CA trusted, all inside a private network and mount namespace). Runs under Xvfb
// with a private session bus, dunst and a StatusNotifierWatcher; see CMakeLists.txt.
// Both bundles carry the update engine's module, as the build's bundle does; one test takes it away.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "desktop_support.h"
#include "minisign_fixture.h"
#include "net.h"

namespace {

using namespace std::chrono_literals;
using harlume::testing::Bus;
using harlume::testing::ChildProcess;
using harlume::testing::displayed;
using harlume::testing::dunstctl;
using harlume::testing::in_history;
using harlume::testing::MenuEntry;
using harlume::testing::read_file;
using harlume::testing::run_checked;
using harlume::testing::VariantPtr;
using harlume::testing::wait_for;
namespace fs = std::filesystem;

constexpr auto NOTES = "Faster start";

// The program's tray menu as the desktop reads it over the session bus.
class TrayMenu {
public:
    explicit TrayMenu(Bus& bus) : bus_(bus) {}

    // The top-level entries of the registered indicator; empty while none is registered.
    std::vector<MenuEntry> entries() {
        auto registered = bus_.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.kde.StatusNotifierWatcher", "RegisteredSNIEntries");
        if (!registered || g_variant_n_children(registered.get()) == 0) return {};
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        g_variant_get_child(registered.get(), 0, "(&s&s)", &name, &path);
        name_ = name;
        auto menu = bus_.property(name_, path, "org.kde.StatusNotifierItem", "Menu");
        if (!menu || !g_variant_is_of_type(menu.get(), G_VARIANT_TYPE_OBJECT_PATH)) return {};
        menu_ = g_variant_get_string(menu.get(), nullptr);
        auto layout = bus_.call(name_, menu_, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        if (!layout) return {};
        VariantPtr root(g_variant_get_child_value(layout.get(), 1));
        return harlume::testing::top_level_entries(root.get());
    }
    // The label of the entry at `index` (0 "version", 4 "update"), or nothing.
    std::optional<std::string> label(std::size_t index) {
        const auto all = entries();
        if (all.size() <= index) return std::nullopt;
        return all[index].label;
    }
    // A click on the entry at `index`, as the desktop sends it.
    bool click(std::size_t index) {
        const auto all = entries();
        if (all.size() <= index) return false;
        (void)bus_.call(name_, menu_, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", all[index].id, "clicked", g_variant_new_int32(0), 0u), "()");
        return true;
    }

private:
    Bus& bus_;
    std::string name_;
    std::string menu_;
};

constexpr std::size_t VERSION_ITEM = 0;
constexpr std::size_t UPDATE_ITEM = 4;
constexpr std::size_t QUIT_ITEM = 5;

void copy_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A bundle as the build makes it: the program, and the update engine's module in Contents/PlugIns.
void make_bundle(const char* program, const fs::path& bundle) {
    copy_program(program, bundle / "Contents/MacOS/harlume");
    copy_program(HARLUME_UPDATER_MODULE, bundle / "Contents/PlugIns" / fs::path(HARLUME_UPDATER_MODULE).filename());
}

// Every path under `root` with its type, permission bits and contents or link target: equal trees, equal digests.
std::map<std::string, std::string> tree_digest(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<unsigned>(status.permissions())) + " ";
        if (fs::is_symlink(status)) what += fs::read_symlink(entry.path()).string();
        if (fs::is_regular_file(status)) what += read_file(entry.path());
        tree[entry.path().lexically_relative(root).string()] = what;
    }
    return tree;
}

class RealUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr);
        ASSERT_TRUE(bus_.connected()) << bus_.message();
        const auto other = harlume::testing::another_harlume();
        ASSERT_TRUE(other.empty()) << other;
        dunstctl("close-all");
        dunstctl("history-clear");

        auto site = testnet::Site::start({"harlume.com"}, 443);
        ASSERT_TRUE(site) << site.error();
        site_.emplace(std::move(*site));

        // The installed 0.3.2 and the 0.3.3 release, both bundles of the same shape.
        bundle_ = folder_.path() / "Applications/Harlume.app";
        bundle_program_ = bundle_ / "Contents/MacOS/harlume";
        make_bundle(HARLUME_OLD_BINARY, bundle_);
        make_bundle(HARLUME_NEW_BINARY, folder_.path() / "release/Harlume.app");
        const auto archive = folder_.path() / "harlume-0.3.3.tar.gz";
        run_checked({"tar", "-czf", archive.string(), "-C", (folder_.path() / "release").string(), "Harlume.app"});
        run_checked({"minisign", "-S", "-s", HARLUME_UPDATE_KEY_SEC, "-m", archive.string(), "-t",
                     "version:0.3.3"});
        const nlohmann::json release = {
            {"version", "0.3.3"},
            {"notes", NOTES},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"darwin-x86_64",
               {{"url", "https://harlume.com/downloads/harlume-0.3.3.tar.gz"},
                {"signature", harlume::testing::base64_encode(read_file(archive.string() + ".minisig"))}}}}}};
        release_ = {.path = "/desktop/latest-mac.json", .body = release.dump()};
        archive_route_ = {.path = "/downloads/harlume-0.3.3.tar.gz", .body_file = archive};

        watcher_.emplace(std::vector<std::string>{"status-notifier-watcher"}, harlume::testing::environment_with({}));
        ASSERT_TRUE(wait_for([&] { return bus_.has_owner("org.kde.StatusNotifierWatcher"); }, 10s));
    }

    void start_program(const std::vector<std::string>& arguments = {}) {
        const auto home = folder_.path() / "home";
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> argv{bundle_program_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        fs::create_directories(tmp());
        program_.emplace(argv, harlume::testing::environment_with({
                                   {"TMPDIR", tmp().string()},
                                   {"HOME", home.string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                   {"LANGUAGE", "en"},
                                   {"LC_ALL", ""},
                                   {"LC_MESSAGES", ""},
                                   {"LANG", ""},
                                   // The update requests go straight to the local server.
                                   {"http_proxy", ""},
                                   {"https_proxy", ""},
                                   {"HTTP_PROXY", ""},
                                   {"HTTPS_PROXY", ""},
                               }),
                         errors());
        ASSERT_TRUE(program_->started());
    }

    // The program's temporary folder, where an install unpacks; and the file of its standard error.
    [[nodiscard]] fs::path tmp() const { return folder_.path() / "tmp"; }
    [[nodiscard]] fs::path errors() const { return folder_.path() / "stderr.txt"; }
    [[nodiscard]] fs::path module() const {
        return bundle_ / "Contents/PlugIns" / fs::path(HARLUME_UPDATER_MODULE).filename();
    }

    // The lines of the program's standard error that say the update engine could not be loaded.
    [[nodiscard]] std::vector<std::string> load_failures() const {
        std::vector<std::string> lines;
        std::ifstream in(errors());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("the update engine could not be loaded: ")) lines.push_back(line);
        }
        return lines;
    }

    [[nodiscard]] bool bundle_holds(const char* program) const {
        return read_file(bundle_program_) == read_file(program);
    }

    // The restarted program (the same process, now 0.3.3) reports itself in the tray and tells the user.
    void expect_restarted_into_new_version(const std::function<void()>& also = {}) {
        EXPECT_TRUE(wait_for([&] { return bundle_holds(HARLUME_NEW_BINARY); }, 60s)) << "the bundle was not replaced";
        EXPECT_TRUE(wait_for([&] { return menu_.label(VERSION_ITEM) == "Harlume 0.3.3"; }, 60s));
        ASSERT_TRUE(program_->running()) << "the program ended instead of restarting";
        EXPECT_TRUE(wait_for(
            [&] {
                dunstctl("close-all");
                return in_history({"Harlume was updated to 0.3.3", NOTES, "Harlume"});
            },
            30s));
        if (also) also();
        // The new run ends normally.
        ASSERT_TRUE(menu_.click(QUIT_ITEM));
        EXPECT_EQ(program_->wait_exit(20s), 0);
    }

    testnet::TempDir folder_;
    std::optional<testnet::Site> site_;
    testnet::Route release_;
    testnet::Route archive_route_;
    fs::path bundle_;
    fs::path bundle_program_;
    Bus bus_;
    TrayMenu menu_{bus_};
    std::optional<ChildProcess> watcher_;
    std::optional<ChildProcess> program_;
};

TEST_F(RealUpdate, TheFirstCheckInstallsTheNewVersionAndRestartsIntoIt) {
    site_->server.set_routes({release_, archive_route_});
    start_program({"--minimized"});
    ASSERT_TRUE(wait_for([&] { return menu_.label(VERSION_ITEM) == "Harlume 0.3.2"; }, 60s))
        << "the tray shows no \"Harlume 0.3.2\" within 60 s; version item: "
        << menu_.label(VERSION_ITEM).value_or("(none)");
    // The restart keeps this run's arguments: the new run is hidden too.
    expect_restarted_into_new_version([] {
        const auto search =
            harlume::testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Harlume$"}, 10s);
        EXPECT_TRUE(search.started && !search.timed_out) << search.describe();
        EXPECT_EQ(search.output, "");
    });
}

TEST_F(RealUpdate, TheTrayFindsTheUpdateAndAClickOnTheNoticeInstallsIt) {
    // The first scheduled check finds nothing.
    site_->server.set_routes({{.path = "/desktop/latest-mac.json", .status = 204}, archive_route_});
    start_program();
    ASSERT_TRUE(wait_for([&] { return menu_.label(UPDATE_ITEM) == "Check for updates"; }, 60s))
        << "the tray shows no \"Check for updates\" within 60 s; update item: "
        << menu_.label(UPDATE_ITEM).value_or("(none)");
    ASSERT_TRUE(site_->server.wait_until(
        [](const std::vector<testnet::Connection>& connections) {
            return !connections.empty() && connections.back().ending != testnet::Connection::Ending::Open;
        },
        30s));
    EXPECT_EQ(displayed(), 0);

    // Then a release appears, and the user asks.
    site_->server.set_routes({release_, archive_route_});
    ASSERT_TRUE(menu_.click(UPDATE_ITEM));
    EXPECT_TRUE(wait_for([&] { return menu_.label(UPDATE_ITEM) == "Update to 0.3.3 (restart)"; }, 60s));
    ASSERT_TRUE(wait_for([] { return displayed() == 1; }, 30s));
    EXPECT_TRUE(bundle_holds(HARLUME_OLD_BINARY));

    // A click on the notice installs and restarts.
    ASSERT_TRUE(dunstctl("action 0"));
    expect_restarted_into_new_version();
    EXPECT_TRUE(in_history(
        {"New version of Harlume: 0.3.3", std::string(NOTES) + "\nClick here to update, Harlume restarts afterwards.",
         "Harlume"}));
}

TEST_F(RealUpdate, TheModuleOfTheBundleTheProgramStartedFromIsTheOneItLoads) {
    site_->server.set_routes({release_, archive_route_});
    start_program({"--minimized"});
    ASSERT_TRUE(wait_for([&] { return menu_.label(VERSION_ITEM) == "Harlume 0.3.2"; }, 60s));
    // The module's file is replaced by another file (as a new bundle would bring) before the first check, 5 s after
    // start, loads it: the check uses the module the program started with.
    const auto other = module().parent_path() / "other.so";
    std::ofstream(other) << "not a module";
    fs::rename(other, module());
    expect_restarted_into_new_version();
}

TEST_F(RealUpdate, WithoutAWorkingUpdateModuleTheProgramRunsOnAndFindsNothing) {
    // A bundle that lost its module, or holds a file there that is not one, or one cut short (a load would map pages
    // past its end and fault at the first touch): the program starts as always and checks its module before loading
    // it; a check cannot reach the network and counts, as any failed check does, as nothing found. Each check tries
    // the module again and says once on standard error why it could not.
    const auto whole = read_file(module());
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"cut at 64 KiB", [&] { fs::resize_file(module(), 64 * 1024); }},
        {"no module", [&] { fs::remove(module()); }},
        {"not a module", [&] { std::ofstream(module()) << "not a module"; }},
    };
    ASSERT_GT(whole.size(), 64u * 1024);
    site_->server.set_routes({release_, archive_route_});
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        damage();
        dunstctl("history-clear");
        start_program();
        ASSERT_TRUE(wait_for([&] { return load_failures().size() == 1; }, 60s))
            << "the first check did not say once that the engine could not be loaded: "
            << read_file(errors());
        ASSERT_TRUE(menu_.click(UPDATE_ITEM));
        EXPECT_TRUE(wait_for(
            [] {
                dunstctl("close-all");
                return in_history({"Harlume", "You have the latest version.", "Harlume"});
            },
            60s));
        EXPECT_EQ(load_failures().size(), 2u) << read_file(errors());
        EXPECT_TRUE(site_->server.requests().empty());
        EXPECT_TRUE(bundle_holds(HARLUME_OLD_BINARY));
        ASSERT_TRUE(program_->running());
        ASSERT_TRUE(menu_.click(QUIT_ITEM));
        EXPECT_EQ(program_->wait_exit(20s), 0);
    }
}

TEST_F(RealUpdate, AnUpdateWhoseModuleIsDamagedChangesNothing) {
    // The signed 0.3.3 carries its module cut at 64 KiB: installed, it would crash at every start. The install
    // refuses it before the swap, and 0.3.2 runs on.
    const auto release_module = folder_.path() / "release/Harlume.app/Contents/PlugIns" /
                                fs::path(HARLUME_UPDATER_MODULE).filename();
    fs::resize_file(release_module, 64 * 1024);
    const auto archive = archive_route_.body_file;
    run_checked({"tar", "-czf", archive.string(), "-C", (folder_.path() / "release").string(), "Harlume.app"});
    run_checked({"minisign", "-S", "-s", HARLUME_UPDATE_KEY_SEC, "-m", archive.string(), "-t", "version:0.3.3"});
    nlohmann::json release = nlohmann::json::parse(release_.body);
    release["platforms"]["darwin-x86_64"]["signature"] =
        harlume::testing::base64_encode(read_file(archive.string() + ".minisig"));
    release_.body = release.dump();
    const auto installed = tree_digest(bundle_);

    // The first check finds nothing; then the user asks, and a click on the tray item installs on the main thread.
    site_->server.set_routes({{.path = "/desktop/latest-mac.json", .status = 204}, archive_route_});
    start_program();
    ASSERT_TRUE(wait_for([&] { return menu_.label(UPDATE_ITEM) == "Check for updates"; }, 60s));
    site_->server.set_routes({release_, archive_route_});
    ASSERT_TRUE(menu_.click(UPDATE_ITEM));
    ASSERT_TRUE(wait_for([&] { return menu_.label(UPDATE_ITEM) == "Update to 0.3.3 (restart)"; }, 60s));
    ASSERT_TRUE(menu_.click(UPDATE_ITEM));
    // The marker for the next start is written just before the install, on the main thread, which answers the menu
    // only once the install has ended.
    const auto marker = folder_.path() / "home/data/com.harlume.desktop/just-updated.txt";
    ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }, 60s)) << "the install never started";
    EXPECT_EQ(menu_.label(VERSION_ITEM), "Harlume 0.3.2");
    ASSERT_TRUE(program_->running());
    EXPECT_EQ(tree_digest(bundle_), installed) << "the installed bundle changed";
    EXPECT_TRUE(fs::is_empty(tmp())) << "the install left its temporary folders";
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
    ASSERT_TRUE(menu_.click(QUIT_ITEM));
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

}  // namespace
