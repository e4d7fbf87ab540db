// The tray icon and its menu, driven like a user on the headless backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/facilities/autostart.h"
#include "quarn/headless.h"
#include "shell/autostart_default.h"
#include "shell/tray.h"
#include "support.h"
#include "updates/updates.h"

namespace {

using harlume::testing::TemporaryHome;
using quarn::MenuItemKind;
using quarn::autostart::AutoLaunchManager;
namespace headless = quarn::headless;
namespace fs = std::filesystem;

// Looks up the start-at-login manager that the program registered as application state.
const AutoLaunchManager& autostart(const quarn::AppHandle& app) { return app.state<AutoLaunchManager>(); }

// Finds an item of the "main" tray's menu by exact id. It gives nullopt when there is no tray or
// no such item.
std::optional<quarn::headless::MenuItemRecord> tray_item(const quarn::AppHandle& app, std::string_view id) {
    auto tray = headless::tray(app, "main");
    if (!tray) return std::nullopt;
    for (const auto& item : tray->menu) {
        if (item.id == id) return item;
    }
    return std::nullopt;
}

// A start after the first: the start-at-login default has been applied before.
void later_start(const quarn::AppHandle& app) {
    // The data directory can be unresolvable. The assertion then returns from this helper early,
    // without writing a marker.
    auto data = app.path().app_data_dir();
    ASSERT_TRUE(data);
    fs::create_directories(*data);
    // Writing the marker with its expected content makes the coming start treat the start-at-login
    // default as already applied, so it stays off.
    std::ofstream(*data / harlume::shell::AUTOSTART_MARKER_NAME) << harlume::shell::AUTOSTART_MARKER_CONTENT;
}

// A missing autostart item counts as a failure and reads as unchecked.
bool autostart_mark(const quarn::AppHandle& app) {
    auto item = tray_item(app, "autostart");
    EXPECT_TRUE(item);
    return item && item->checked;
}

class Tray : public ::testing::Test {
protected:
    // Clears every locale variable that could win over LANGUAGE, so the menu texts come out as the
    // English ones the tests compare.
    void SetUp() override {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::unsetenv("LANG");
        ::setenv("LANGUAGE", "en", 1);
    }

    // Builds the program, lets the test prepare it, then starts it.
    static quarn::App start(bool minimized, const std::function<void(const quarn::AppHandle&)>& prepare = {}) {
        auto app = harlume::testing::build_program(minimized);
        // The preparation runs after the build and before Ready and the setup hook, so the setup
        // already sees the files or backend failures it arranged.
        if (prepare) prepare(app.handle());
        harlume::testing::start_built_program(app);
        return app;
    }

    // A member, so each test of this fixture runs in a fresh home that is removed after it.
    TemporaryHome home_;
};

TEST_F(Tray, IconTooltipAndMenuInDisplayOrder) {
    auto app = start(false);
    auto tray = headless::tray(app.handle(), "main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Harlume");
    EXPECT_FALSE(tray->title);
    EXPECT_EQ(tray->icon_width, 32u);
    EXPECT_EQ(tray->icon_height, 32u);
    EXPECT_FALSE(tray->icon_as_template);
    EXPECT_TRUE(tray->show_menu_on_left_click);

    struct Expected {
        std::string id;
        MenuItemKind kind;
        std::string text;
        bool enabled;
    };
    // Display order matters. Index 3, the autostart item, is read by position in a later test.
    const std::vector<Expected> expected{
        {"version", MenuItemKind::Plain, "Harlume 0.3.2", false},
        {"", MenuItemKind::Separator, "", true},
        {"open", MenuItemKind::Plain, "Open Harlume", true},
        {"autostart", MenuItemKind::Check, "Open at login", true},
        {"update", MenuItemKind::Plain, "Check for updates", true},
        {"quit", MenuItemKind::Plain, "Quit", true},
    };
    ASSERT_EQ(tray->menu.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& item = tray->menu[i];
        EXPECT_EQ(item.id, expected[i].id) << i;
        EXPECT_EQ(item.kind, expected[i].kind) << i;
        EXPECT_EQ(item.text, expected[i].text) << i;
        EXPECT_EQ(item.enabled, expected[i].enabled) << i;
    }
}

// Both starts share the fixture's home. The second start finds what the first left behind and does
// not turn start at login back on.
TEST_F(Tray, FirstStartIsCheckedAndLaterStartsShowTheUsersChoice) {
    {
        auto app = start(false);
        // The first start in a fresh home turns start at login on.
        EXPECT_EQ(autostart(app.handle()).is_enabled(), true);
        EXPECT_TRUE(autostart_mark(app.handle()));
        headless::choose_menu_item(app.handle(), "main", "autostart");
    }
    auto app = start(false);
    EXPECT_EQ(autostart(app.handle()).is_enabled(), false);
    EXPECT_FALSE(autostart_mark(app.handle()));
}

TEST_F(Tray, MarkIsReadWhenTheMenuIsBuiltAndAnUnreadableStateIsOff) {
    auto app = start(false);
    const auto& handle = app.handle();
    ASSERT_TRUE(autostart(handle).enable());
    // The mark is read from the manager each time a menu is built, so enabling it beforehand shows
    // up checked.
    auto menu = harlume::shell::build_tray_menu(handle);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->autostart_item.is_checked(), true);

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // With both HOME and XDG_CONFIG_HOME gone, the state cannot be read and counts as off, and a
    // menu built now shows the mark cleared.
    ASSERT_FALSE(autostart(handle).is_enabled());
    menu = harlume::shell::build_tray_menu(handle);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->autostart_item.is_checked(), false);
}

TEST_F(Tray, UpdateItemIsHandedToTheUpdatePolicy) {
    auto app = start(false);
    auto& slot = app.handle().state<harlume::updates::Updates>().menu_item;
    // The slot is guarded by its own mutex, and the test holds it while reading and changing the
    // item.
    std::scoped_lock lock(slot.lock);
    ASSERT_TRUE(slot.value);
    EXPECT_EQ(slot.value->id(), "update");
    // A clone of the very item in the tray menu.
    ASSERT_TRUE(slot.value->set_text("Install"));
    // The new text shows up in the tray record, so the slot's item and the menu's item are the
    // same native item.
    EXPECT_EQ(tray_item(app.handle(), "update")->text, "Install");
}

// Start at login as the user finds it when choosing "autostart", and what the choice leaves behind.
struct ToggleCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Runs between the build and the start, so it can shape what the setup finds.
    std::function<void(const quarn::AppHandle&)> before_start;
    // Runs after the start, just before the item is chosen.
    std::function<void()> after_start;
    // Mark expected right after the start.
    bool mark_before;
    // Mark expected after choosing "autostart" once.
    bool mark_after;
};

TEST_F(Tray, AutostartChoiceFlipsTheStateAndTheMarkFollowsTheReadBack) {
    // Fails the case when the manager cannot name its entry path, and goes on with an empty path.
    const auto entry_of = [](const AutoLaunchManager& manager) {
        auto path = manager.entry_path();
        EXPECT_TRUE(path);
        return path.value_or(fs::path());
    };
    const auto unset_home = [] {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
    };
    // The first start turns start at login on.
    const ToggleCase cases[] = {
        {"on -> off", {}, {}, true, false},
        {"off -> on", later_start, {}, false, true},
        // The menu flips the mark to off; the failed read means "enable", and the failed read-back keeps the target.
        {"unreadable -> on", {}, unset_home, true, true},
        // An entry that cannot be removed: still on after "disable".
        {"on, disable fails -> on",
         [&](const quarn::AppHandle& app) { fs::create_directories(entry_of(autostart(app)) / "keep"); }, {}, true,
         true},
        // A folder that cannot hold the entry: still off after "enable".
        {"off, enable fails -> off",
         [&](const quarn::AppHandle& app) {
             // The folder that should hold the entry.
             const auto folder = entry_of(autostart(app)).parent_path();
             fs::create_directories(folder.parent_path());
             // A plain file takes the folder's place, so the entry cannot be written inside it.
             std::ofstream(folder) << "not a folder";
         },
         {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home, taking over HOME and the XDG variables from the fixture's,
        // so no entry or marker carries over between cases.
        TemporaryHome home;
        auto app = start(false, c.before_start);
        const auto& handle = app.handle();
        EXPECT_EQ(autostart_mark(handle), c.mark_before);
        if (c.after_start) c.after_start();
        headless::choose_menu_item(handle, "main", "autostart");
        EXPECT_EQ(autostart_mark(handle), c.mark_after);
        // Only checked when the environment was left alone: after unset_home the manager cannot
        // read the state at all.
        if (!c.after_start) {
            EXPECT_EQ(autostart(handle).is_enabled(), c.mark_after);
        }
        // A failed enable or disable does not end the program.
        EXPECT_FALSE(headless::exit_code(handle));
    }
}

TEST_F(Tray, AutostartChoiceTogglesBackAndForth) {
    auto app = start(false);
    const auto& handle = app.handle();
    const bool initial = autostart_mark(handle);
    // From a first start the mark is on, so the sequence is off, on, off. Each step checks that
    // the mark and the manager agree.
    for (bool expected : {!initial, initial, !initial}) {
        headless::choose_menu_item(handle, "main", "autostart");
        EXPECT_EQ(autostart_mark(handle), expected);
        EXPECT_EQ(autostart(handle).is_enabled(), expected);
    }
}

TEST_F(Tray, QuitEndsTheProgramWithStatusZeroWithoutShowingTheWindow) {
    auto app = start(true);
    headless::choose_menu_item(app.handle(), "main", "quit");
    // Quit ends the program with exit code 0.
    EXPECT_EQ(headless::exit_code(app.handle()), 0);
    // The program was started minimized, and quitting does not show the window first.
    EXPECT_FALSE(headless::window(app.handle(), "main")->visible);
}

TEST_F(Tray, OpenShowsAndFocusesTheHiddenWindow) {
    auto app = start(true);
    headless::choose_menu_item(app.handle(), "main", "open");
    auto window = headless::window(app.handle(), "main");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_FALSE(headless::exit_code(app.handle()));
}

TEST_F(Tray, OnlyALeftButtonReleaseOnTheIconShowsTheWindow) {
    auto app = start(true);
    const auto& handle = app.handle();
    using quarn::MouseButton;
    using quarn::MouseButtonState;
    const std::pair<const char*, quarn::TrayIconEvent> ignored[] = {
        {"left press", quarn::TrayIconClick{MouseButton::Left, MouseButtonState::Down}},
        {"right release", quarn::TrayIconClick{MouseButton::Right, MouseButtonState::Up}},
        {"right press", quarn::TrayIconClick{MouseButton::Right, MouseButtonState::Down}},
        {"middle release", quarn::TrayIconClick{MouseButton::Middle, MouseButtonState::Up}},
        {"left double click", quarn::TrayIconDoubleClick{MouseButton::Left}},
        {"enter", quarn::TrayIconEnter{}},
        {"move", quarn::TrayIconMove{}},
        {"leave", quarn::TrayIconLeave{}},
    };
    // A snapshot taken before any event. Equality below proves that an ignored event issues no
    // window operation at all.
    const auto operations = headless::window(handle, "main")->operations;
    for (const auto& [name, event] : ignored) {
        headless::send_tray_icon_event(handle, "main", event);
        auto window = headless::window(handle, "main");
        EXPECT_FALSE(window->visible) << name;
        EXPECT_EQ(window->operations, operations) << name;
    }
    headless::send_tray_icon_event(handle, "main", quarn::TrayIconClick{MouseButton::Left, MouseButtonState::Up});
    auto window = headless::window(handle, "main");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
}

TEST_F(Tray, VersionAndUnknownIdsDoNothing) {
    auto app = start(true);
    const auto& handle = app.handle();
    const auto tray_before = headless::tray(handle, "main");
    const auto operations = headless::window(handle, "main")->operations;
    const auto autostart_before = autostart(handle).is_enabled();
    // It must hold a value, since it is dereferenced further down.
    ASSERT_TRUE(autostart_before);
    // ("update" starts a check now; the update policy's tests choose it.)
    for (const char* id : {"version", ""}) headless::choose_menu_item(handle, "main", id);
    // Ids of no item here (other menus reach this handler too): matched exactly.
    auto item = harlume::shell::build_tray_menu(handle);
    ASSERT_TRUE(item);
    // Near misses in case, a trailing space and a trailing newline, which show that ids are
    // matched exactly.
    for (const char* id : {"Open", "quit ", "autostart\n", "unknown"}) {
        harlume::shell::on_tray_menu_event(handle, item->autostart_item, quarn::MenuEvent{id});
    }
    // Runs anything the handler might have posted before the state is compared.
    headless::pump(handle);
    EXPECT_FALSE(headless::exit_code(handle));
    EXPECT_EQ(headless::window(handle, "main")->operations, operations);
    EXPECT_EQ(autostart(handle).is_enabled(), *autostart_before);
    // Position 3 is the autostart item in display order.
    EXPECT_EQ(autostart_mark(handle), tray_before->menu[3].checked);
    EXPECT_EQ(item->autostart_item.is_checked(), *autostart_before);
}

TEST_F(Tray, AFailedBuildEndsTheSetup) {
    // The threadsafe style re-executes the test binary for each death instead of only forking,
    // which suits a process that already runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, const char*> cases[] = {
        {"menu_item", "Failed to setup app: the menu item could not be created"},
        {"menu", "Failed to setup app: the menu could not be created"},
        {"tray", "Failed to setup app: the tray icon could not be created"},
    };
    for (const auto& [what, message] : cases) {
        // fail_build makes creating the named kind of object fail. The setup then stops and the
        // program dies with the setup failure message.
        EXPECT_DEATH((void)start(false, [what](const quarn::AppHandle& handle) { headless::fail_build(handle, what); }),
                     message)
            << what;
    }
}

}  // namespace
