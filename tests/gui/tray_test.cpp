// The real program's tray indicator as a desktop sees it: registered with a StatusNotifierWatcher on the session bus,
// its item properties, and its menu over com.canonical.dbusmenu. Runs inside Xvfb and a private session bus (see
// CMakeLists.txt); the watcher is status-notifier-watcher from Debian.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "child_process.h"
#include "desktop_support.h"

extern char** environ;

namespace {

using Child = harlume::testing::ChildProcess;
using harlume::testing::environment_with;
using harlume::testing::Bus;
using harlume::testing::string_of;
using harlume::testing::top_level_entries;
using harlume::testing::VariantPtr;
using harlume::testing::wait_for;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Width and height from a PNG file's header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (header[1] != 'P' || header[2] != 'N' || header[3] != 'G') return std::nullopt;
    const auto be32 = [&](int at) {
        return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
               (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
    };
    return std::pair{be32(16), be32(20)};
}

// How the program starts: as it is, or with the tray library's own session bus connection reaching it only after the
// library has seen the StatusNotifierWatcher (late_bus_preload). The library then never registers the indicator it
// made; the program has to notice and make another.
struct Start {
    const char* name;
    bool library_bus_late;
};
void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

class TrayIndicator : public ::testing::TestWithParam<Start> {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a dbus-run-session";
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under xvfb-run -a dbus-run-session";
        const auto other = harlume::testing::another_harlume();
        ASSERT_TRUE(other.empty()) << other;
        std::string pattern = (fs::temp_directory_path() / "harlume-gui-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "runtime");
        fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    fs::path home_;
};

TEST_P(TrayIndicator, RegistersWithTitleIconAndMenuLabels) {
    Bus bus;
    ASSERT_TRUE(bus.connected()) << bus.message();
    Child watcher({"status-notifier-watcher"}, environment_with({}));
    ASSERT_TRUE(watcher.started());
    ASSERT_TRUE(wait_for([&] { return bus.has_owner("org.kde.StatusNotifierWatcher"); }, 10s));

    Child program({HARLUME_BINARY}, environment_with({
                                        {"HOME", home_.string()},
                                        {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                        {"XDG_DATA_HOME", (home_ / "data").string()},
                                        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                                        {"LANGUAGE", "en"},
                                        {"LC_ALL", ""},
                                        {"LC_MESSAGES", ""},
                                        {"LANG", ""},
                                        {"LD_PRELOAD", GetParam().library_bus_late ? HARLUME_LATE_BUS_PRELOAD : ""},
                                    }));
    ASSERT_TRUE(program.started());

    // The watcher lists each item as (bus name, object path).
    std::string item_name;
    std::string item_path;
    ASSERT_TRUE(wait_for(
        [&] {
            auto entries = bus.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.kde.StatusNotifierWatcher", "RegisteredSNIEntries");
            if (!entries || g_variant_n_children(entries.get()) == 0) return !program.running();
            const gchar* name = nullptr;
            const gchar* path = nullptr;
            g_variant_get_child(entries.get(), 0, "(&s&s)", &name, &path);
            item_name = name;
            item_path = path;
            return true;
        },
        60s))
        << "no item registered with the watcher within 60 s"
        << (bus.message().empty() ? "" : "; the last bus error: " + bus.message());
    ASSERT_TRUE(program.running()) << "the program ended before its indicator registered";
    ASSERT_FALSE(item_name.empty()) << "no indicator registered";

    const auto item_property = [&](const char* property) {
        return bus.property(item_name, item_path, "org.kde.StatusNotifierItem", property);
    };
    EXPECT_EQ(string_of(item_property("Id")), "main");
    EXPECT_EQ(string_of(item_property("Title")), "Harlume");
    EXPECT_EQ(string_of(item_property("Status")), "Active");
    // The icon: a 32 x 32 PNG named by IconName in the folder IconThemePath.
    const auto icon = fs::path(string_of(item_property("IconThemePath"))) / (string_of(item_property("IconName")) + ".png");
    EXPECT_EQ(png_size(icon), (std::pair<std::uint32_t, std::uint32_t>{32, 32})) << icon;

    auto menu_path = item_property("Menu");
    ASSERT_TRUE(menu_path && g_variant_is_of_type(menu_path.get(), G_VARIANT_TYPE_OBJECT_PATH)) << bus.message();
    const std::string menu = g_variant_get_string(menu_path.get(), nullptr);
    auto layout = bus.call(item_name, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    ASSERT_TRUE(layout) << bus.message();
    VariantPtr root(g_variant_get_child_value(layout.get(), 1));
    const auto entries = top_level_entries(root.get());

    // Start at login is on after the first start exactly when its entry was written.
    bool autostart_on = false;
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(home_ / "config" / "autostart", ignored)) {
        autostart_on = autostart_on || file.path().extension() == ".desktop";
    }
    struct Expected {
        std::string type;
        std::string label;
        bool enabled;
        std::string toggle_type;
    };
    const std::vector<Expected> expected{
        {"standard", "Harlume 0.3.2", false, ""},    {"separator", "", true, ""},
        {"standard", "Open Harlume", true, ""},      {"standard", "Open at login", true, "checkmark"},
        {"standard", "Check for updates", true, ""}, {"standard", "Quit", true, ""},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].type, expected[i].type) << i;
        EXPECT_EQ(entries[i].label, expected[i].label) << i;
        EXPECT_TRUE(entries[i].visible) << i;
        if (expected[i].type != "separator") {
            EXPECT_EQ(entries[i].enabled, expected[i].enabled) << i;
        }
        EXPECT_EQ(entries[i].toggle_type, expected[i].toggle_type) << i;
    }
    EXPECT_EQ(entries[3].toggle_state, autostart_on ? 1 : 0);

    // A click on "Quit" as the desktop sends it ends the program with status 0 (it may end before it answers), and
    // takes the icon file and its folder along.
    (void)bus.call(item_name, menu, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", entries[5].id, "clicked", g_variant_new_int32(0), 0u), "()");
    EXPECT_EQ(program.wait_exit(15s), 0);
    EXPECT_FALSE(fs::exists(icon)) << icon;
    EXPECT_FALSE(fs::exists(icon.parent_path())) << icon.parent_path();
}

INSTANTIATE_TEST_SUITE_P(Starts, TrayIndicator,
                         ::testing::Values(Start{"Plain", false}, Start{"TrayLibrarysBusConnectionLate", true}),
                         [](const ::testing::TestParamInfo<Start>& start) { return std::string(start.param.name); });

}  // namespace
