// Window state: the file's text, damaged files, and restoring and tracking windows on the headless backend.
#include "quarn/facilities/window_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "quarn/headless.h"
#include "test_home.h"

namespace {

using quarn::window_state::WindowState;
using quarn::window_state::WindowStates;

constexpr std::uint32_t kProductFlags = 55;  // all but visibility
// The plugin writes its file inside a folder with this name, so state_file() finds it only because
// build() sets context.config.identifier to the same value.
constexpr const char* kIdentifier = "test.harlume.window-state";

// Reads in binary so comparisons with kGolden see every byte of whitespace. A missing file gives
// an empty string, because inserting a closed buffer copies nothing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, so a test can plant a file before the plugin has ever created
// its config folder. The temporary stream is flushed and closed at the end of the statement.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Exact output of serialize for one window: fixed key order, two-space indentation, no trailing
// newline. Other tests edit this text with find and replace, so each substring they search for
// must stay in it.
const char* const kGolden = R"({
  "main": {
    "width": 1280,
    "height": 800,
    "x": -40,
    "y": 25,
    "prev_x": 4294,
    "prev_y": 0,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

TEST(WindowStateFile, WritesKeysInOrderWithTwoSpaceIndentation) {
    // The braced fields follow the key order of kGolden: width, height, x, y, prev_x, prev_y,
    // maximized, visible, decorated, fullscreen.
    WindowStates states{{"main", {1280, 800, -40, 25, 4294, 0, false, true, true, false}}};
    EXPECT_EQ(quarn::window_state::serialize(states), kGolden);
    EXPECT_EQ(quarn::window_state::serialize({}), "{}");
}

TEST(WindowStateFile, RoundTripsTheExtremes) {
    // Each field sits at an edge of its type: width at the uint32 maximum, height 0, x at the
    // int32 minimum and y at the int32 maximum. The minimum is written as -2147483647 - 1 so the
    // literal stays an int. Two labels check that the whole map survives the round trip.
    WindowStates states{
        {"main", {4294967295u, 0, -2147483647 - 1, 2147483647, -1, 1, true, false, false, true}},
        {"settings", {640, 480, 0, 0, 0, 0, false, true, true, false}},
    };
    auto parsed = quarn::window_state::parse(quarn::window_state::serialize(states));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, states);
}

TEST(WindowStateFile, PassesOverOtherKeysAndTakesTheLastOfRepeatedOnes) {
    const std::string golden = kGolden;
    // The first replace has length 0, so it inserts the unknown "shadow" key in front of "width"
    // inside the first "main" object.
    std::string text = golden;
    // A key of another version, holding nested values, and a label given twice: the later state counts.
    text.replace(text.find(R"("width")"), 0, R"("shadow": {"a": [1, {"b": null}], "c": "d"}, )");
    // Swaps the final brace for a second "main" entry whose "width" appears twice. The expected
    // result takes every value from this later entry, with width 11 from its last key.
    text.replace(text.rfind('}'), 1, R"(, "main": {"width": 5, "height": 6, "x": 7, "y": 8, "prev_x": 9, "prev_y": 10,
        "maximized": true, "visible": false, "decorated": false, "fullscreen": true, "width": 11}})");
    auto parsed = quarn::window_state::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, (WindowStates{{"main", {11, 6, 7, 8, 9, 10, true, false, false, true}}}));
}

TEST(WindowStateFile, DamagedTextIsNoState) {
    const std::string golden = kGolden;
    // Replaces only the first occurrence. If the text is missing, find returns npos and replace
    // throws std::out_of_range instead of building a case.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = golden;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // 4294967296 is one past the uint32 range and -2147483649 one below the int32 range. Unlike
    // the previous test, a later "main" that is itself invalid spoils the whole parse.
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "window state"},
        {"empty", ""},
        {"truncated", golden.substr(0, golden.size() / 2)},
        {"an array", "[]"},
        {"a state that is no object", R"({"main": 1})"},
        {"a missing key", with(R"("fullscreen": false)", R"("fullscreen_": false)")},
        {"a string for a number", with("1280", R"("1280")")},
        {"a negative width", with("1280", "-1280")},
        {"a width beyond 32 bits", with("1280", "4294967296")},
        {"a fraction", with("800", "800.5")},
        {"x beyond 32 bits", with("-40", "-2147483649")},
        {"a number for a flag", with(R"("maximized": false)", R"("maximized": 0)")},
        {"an object for a size", with("1280", "{}")},
        {"a damaged state repeated under its label", golden.substr(0, golden.size() - 1) + R"(, "main": {}})"},
        {"more after the object", golden + "{}"},
    };
    for (const auto& [what, text] : cases) {
        // Streaming the description names which case parse failed to reject.
        EXPECT_FALSE(quarn::window_state::parse(text)) << what;
    }
}

TEST(WindowStateFile, SavesThroughATemporaryFileAndLoadsBack) {
    quarn::test::TestHome home;
    // Neither folder exists yet, so save must create both; before that, loading the missing file
    // gives an empty map.
    const auto file = home.root() / "new" / "folder" / ".window-state.json";
    EXPECT_TRUE(quarn::window_state::load(file).empty());  // missing

    WindowStates states{{"main", {1280, 800, -40, 25, 4294, 0, false, true, true, false}}};
    ASSERT_TRUE(quarn::window_state::save(file, states));
    EXPECT_EQ(read_file(file), kGolden);
    EXPECT_EQ(quarn::window_state::load(file), states);
    // Exactly one entry in the folder shows the temporary file was renamed onto the target, not
    // left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind

    // A truncated file loads as an empty map, not as an error.
    write_file(file, "{\"main\": tru");
    EXPECT_TRUE(quarn::window_state::load(file).empty());

    // Whatever is left under the temporary name is replaced, not written into or waited on.
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    // A FIFO is used because opening one for writing blocks while no reader exists, so a save that
    // returns has not opened it.
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    ASSERT_TRUE(quarn::window_state::save(file, states));
    EXPECT_EQ(read_file(file), kGolden);
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(WindowStateFile, ACornerMustLieOnAMonitor) {
    const std::vector<quarn::Monitor> monitors{{{0, 0}, {1920, 1080}, 1.0}, {{1920, -200}, {1280, 1024}, 2.0}};
    struct Case {
        std::int32_t x, y;
        std::uint32_t width, height;
        bool expected;
    };
    // The first monitor spans x 0 to 1920 and y 0 to 1080; the second spans x 1920 to 3200 and y
    // -200 to 824. The case at 1920,1080 passes, so a corner exactly on an edge counts. The case
    // at 3000,900 fails: its corners lie below 824 and right of 1920.
    const Case cases[] = {
        {100, 100, 800, 600, true},
        {-700, -500, 800, 600, true},    // only the bottom-right corner is on the first monitor
        {-900, -700, 800, 600, false},   // entirely above and to the left
        {1920, 1080, 100, 100, true},    // the top-left corner touches an edge
        {3300, 0, 400, 400, false},      // right of the second monitor
        {3000, 900, 500, 300, false},    // below the second, right of the first
        {2500, -150, 400, 300, true},    // on the second monitor only
    };
    for (const auto& c : cases) {
        WindowState state;
        state.x = c.x;
        state.y = c.y;
        state.width = c.width;
        state.height = c.height;
        EXPECT_EQ(quarn::window_state::on_a_monitor(state, monitors), c.expected) << c.x << "," << c.y;
    }
    // With no monitors, no corner can lie on one, so even a default state is off.
    EXPECT_FALSE(quarn::window_state::on_a_monitor(WindowState{}, {}));
}

// --- the facility on the headless backend ---

class WindowStateFacility : public testing::Test {
protected:
    [[nodiscard]] std::filesystem::path state_file() const {
        // TestHome points XDG_CONFIG_HOME at root/config, which is where the plugin's file is
        // expected.
        return home_.root() / "config" / kIdentifier / ".window-state.json";
    }

    // Each call makes a fresh App over the same home, so a second build in one test reads what the
    // first saved at exit. The single monitor is set before any window opens, so restores are
    // judged against 1920x1080.
    quarn::App build() {
        quarn::Context context;
        context.config.identifier = kIdentifier;
        quarn::Builder builder;
        builder.plugin(quarn::window_state::plugin({kProductFlags, ".window-state.json"}));
        auto app = builder.build(std::move(context));
        if (!app) throw std::runtime_error(app.error().message);
        quarn::headless::set_monitors(app->handle(), {{{0, 0}, {1920, 1080}, 1.0}});
        return std::move(*app);
    }

    // Every window is labelled "main" and built at 800x600; that 800 is the width later tests
    // expect when nothing was restored or resized.
    static quarn::WebviewWindow open_window(const quarn::App& app, bool visible = true) {
        auto window = quarn::WebviewWindowBuilder(app.handle(), "main", quarn::WebviewUrlApp{"index.html"})
                          .inner_size(800, 600)
                          .visible(visible)
                          .build();
        if (!window) throw std::runtime_error(window.error().message);
        return *window;
    }

    static quarn::headless::WindowRecord record(const quarn::App& app) {
        // value() throws if the backend has no "main" window, which fails the test instead of
        // reading an empty record.
        return quarn::headless::window(app.handle(), "main").value();
    }

    static void exit(const quarn::App& app) {
        app.handle().exit(0);
        // exit only asks the app to stop; pumping runs the backend until the plugin's exit-time
        // save has written the file.
        quarn::headless::pump(app.handle());
    }

    // Throws rather than returning a default, so a missing file or label fails loudly instead of
    // comparing against zeroed fields.
    [[nodiscard]] WindowState saved(const std::string& label = "main") const {
        auto states = quarn::window_state::parse(read_file(state_file()));
        if (!states || !states->contains(label)) throw std::runtime_error("no saved state for " + label);
        return states->at(label);
    }

    // Each test gets its own home, so saved files never leak between tests and the environment is
    // restored afterwards.
    quarn::test::TestHome home_;
};

TEST_F(WindowStateFacility, RestoresInOrderAndLeavesAHiddenWindowHidden) {
    // The window is built hidden, and the saved visible flag is not applied to it.
    WindowStates states{{"main", {1000, 700, 100, 120, 0, 0, true, true, false, true}}};
    ASSERT_TRUE(quarn::window_state::save(state_file(), states));
    auto app = build();
    open_window(app, /*visible=*/false);

    auto window = record(app);
    EXPECT_EQ(window.operations,
              (std::vector<std::string>{"set_decorations", "set_position", "set_size", "maximize", "set_fullscreen"}));
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.decorated);
    EXPECT_EQ(window.position, (quarn::PhysicalPosition{100, 120}));
    EXPECT_EQ(window.size, (quarn::PhysicalSize{1000, 700}));
    EXPECT_TRUE(window.maximized);
    EXPECT_TRUE(window.fullscreen);
}

TEST_F(WindowStateFacility, APositionOffEveryMonitorIsNotRestored) {
    // 5000,4000 and every other corner lie off the 1920x1080 monitor, so position is skipped but
    // decorations and size still apply.
    WindowStates states{{"main", {1000, 700, 5000, 4000, 0, 0, false, true, true, false}}};
    ASSERT_TRUE(quarn::window_state::save(state_file(), states));
    auto app = build();
    open_window(app);
    auto window = record(app);
    EXPECT_EQ(window.operations, (std::vector<std::string>{"set_decorations", "set_size"}));
    EXPECT_EQ(window.position, (quarn::PhysicalPosition{0, 0}));
    EXPECT_EQ(window.size, (quarn::PhysicalSize{1000, 700}));
}

TEST_F(WindowStateFacility, TracksMovesAndResizesAndSavesAtExit) {
    auto app = build();
    open_window(app);
    EXPECT_TRUE(record(app).operations.empty());  // nothing saved yet: nothing restored

    quarn::headless::user_resize(app.handle(), "main", {1024, 768});
    quarn::headless::user_move(app.handle(), "main", {50, 60});
    quarn::headless::user_move(app.handle(), "main", {70, 80});
    ASSERT_TRUE(quarn::headless::window(app.handle(), "main"));
    exit(app);
    EXPECT_EQ(saved(), (WindowState{1024, 768, 70, 80, 50, 60, false, true, true, false}));
}

TEST_F(WindowStateFacility, AMaximizedWindowIsSavedWithItsPositionBeforeMaximizing) {
    auto app = build();
    auto window = open_window(app);
    quarn::headless::user_resize(app.handle(), "main", {900, 650});
    quarn::headless::user_move(app.handle(), "main", {200, 100});
    // Once maximized, the moves and resizes the system reports must not overwrite the geometry
    // from before maximizing.
    ASSERT_TRUE(window.maximize());
    // The system moves and grows the window as it maximizes it.
    quarn::headless::user_move(app.handle(), "main", {0, 0});
    quarn::headless::user_resize(app.handle(), "main", {1920, 1080});
    exit(app);

    auto state = saved();
    EXPECT_TRUE(state.maximized);
    EXPECT_EQ(state.x, 200);
    EXPECT_EQ(state.y, 100);
    EXPECT_EQ(state.width, 900u);
    EXPECT_EQ(state.height, 650u);

    // The next start puts the window back where it was, then maximizes it.
    auto next = build();
    open_window(next);
    EXPECT_EQ(record(next).position, (quarn::PhysicalPosition{200, 100}));
    EXPECT_EQ(record(next).size, (quarn::PhysicalSize{900, 650}));
    EXPECT_TRUE(record(next).maximized);
}

TEST_F(WindowStateFacility, AMinimizedWindowsMovesAreIgnored) {
    auto app = build();
    auto window = open_window(app);
    // After minimizing, the move to -32000 and the 160x28 size are not saved. The state keeps
    // 300,200 and the 800 width from open_window.
    quarn::headless::user_move(app.handle(), "main", {300, 200});
    quarn::headless::user_minimize(app.handle(), "main");
    quarn::headless::user_move(app.handle(), "main", {-32000, -32000});
    quarn::headless::user_resize(app.handle(), "main", {160, 28});
    exit(app);
    auto state = saved();
    EXPECT_EQ(state.x, 300);
    EXPECT_EQ(state.y, 200);
    EXPECT_EQ(state.width, 800u);
}

// None of these holds up the start: the window opens as built, and the exit writes a regular file in its place.
TEST_F(WindowStateFacility, AFileThatIsNoRegularFileOrTooLargeIsDamaged) {
    // kMaxFileSize spaces after valid JSON put the file over the limit by the golden text's
    // length.
    const std::string too_large = kGolden + std::string(quarn::window_state::kMaxFileSize, ' ');
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); }},
        {"a valid state beyond the size limit", [&](const auto& file) { write_file(file, too_large); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty config folder, so nothing from the previous case or its
        // exit save remains.
        std::filesystem::remove_all(state_file().parent_path());
        std::filesystem::create_directories(state_file().parent_path());
        c.make(state_file());
        auto app = build();
        open_window(app);
        EXPECT_TRUE(record(app).operations.empty());
        exit(app);
        // symlink_status looks at the entry itself, so a link left pointing at /dev/zero fails
        // here even though its target exists.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(state_file())));
        EXPECT_EQ(saved().width, 800u);
    }
}

TEST_F(WindowStateFacility, ADamagedFileIsReplacedAndOtherWindowsAreKept) {
    // The file breaks off inside the first value; loading it restores nothing, and the exit save
    // overwrites it with the live window.
    write_file(state_file(), "{\"main\": {\"width\": ");
    auto app = build();
    open_window(app);
    EXPECT_TRUE(record(app).operations.empty());
    exit(app);
    EXPECT_EQ(saved().width, 800u);

    WindowStates states{{"main", {1000, 700, 10, 10, 0, 0, false, true, true, false}},
                        {"settings", {400, 300, 5, 5, 0, 0, false, true, true, false}}};
    // The file now also holds "settings", a label no window of the next run has. Its entry must
    // survive that run's save at exit.
    ASSERT_TRUE(quarn::window_state::save(state_file(), states));
    auto next = build();
    open_window(next);
    exit(next);
    EXPECT_EQ(saved("settings"), states.at("settings"));
}

}  // namespace
