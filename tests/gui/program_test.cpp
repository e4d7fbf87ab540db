// The real program as a user meets it, inside Xvfb (no window manager) and a private session bus (see
// CMakeLists.txt): its window and start page, --minimized, a second launch, and the window state kept across runs.
// Windows are found and moved with xdotool, the screen is read with ImageMagick and tesseract, each run with a time
// limit of its own (tests/support/tool.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <X11/Xlib.h>

#include "../support/tool.h"
#include "child_process.h"

namespace {

using Child = harlume::testing::ChildProcess;
using harlume::testing::Deadline;
using harlume::testing::environment_with;
using harlume::testing::run_tool;
using harlume::testing::wait_until;
using harlume::testing::wait_for;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program allows one instance per user through this socket (its identifier with "." replaced by "_").
const fs::path SOCKET_FILE = "/tmp/com_harlume_desktop_si.sock";
constexpr const char* WINDOW_NAME = "^Harlume$";

// Limits of the tools, far above what they take on an idle machine; a wait that calls them cuts them to what it has
// left.
constexpr std::chrono::milliseconds XDOTOOL_LIMIT = 10s;
constexpr std::chrono::milliseconds IMAGE_LIMIT = 30s;  // import, convert
constexpr std::chrono::milliseconds OCR_LIMIT = 60s;    // tesseract

// True when `done` stays false for the whole `period`.
bool stays_false(const std::function<bool(const Deadline&)>& done, std::chrono::milliseconds period) {
    return !wait_until(done, period);
}

// The visible windows named exactly "Harlume" (xdotool's status does not matter: it fails when it finds nothing).
std::vector<std::string> visible_windows(std::chrono::milliseconds limit = XDOTOOL_LIMIT) {
    std::istringstream lines(
        run_tool({"xdotool", "search", "--onlyvisible", "--name", WINDOW_NAME}, limit).output);
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);) {
        if (!id.empty()) ids.push_back(id);
    }
    return ids;
}

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Geometry& g) {
        return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
    }
};

std::optional<Geometry> geometry_of(const std::string& window, std::chrono::milliseconds limit = XDOTOOL_LIMIT) {
    const auto text = run_tool({"xdotool", "getwindowgeometry", window}, limit).output;
    static const std::regex shape(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))");
    std::smatch match;
    if (!std::regex_search(text, match, shape)) return std::nullopt;
    return Geometry{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])};
}

// True when no "Harlume" window shows for the whole `period`.
bool no_window_shows(std::chrono::milliseconds period) {
    return stays_false(
        [](const Deadline& deadline) { return !visible_windows(deadline.cap(XDOTOOL_LIMIT)).empty(); }, period);
}

// The one visible "Harlume" window, once there is one within `timeout`.
std::optional<std::string> wait_for_window(std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    (void)wait_until(
        [&](const Deadline& deadline) {
            auto ids = visible_windows(deadline.cap(XDOTOOL_LIMIT));
            if (ids.size() == 1) found = ids.front();
            return found.has_value();
        },
        timeout);
    return found;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.device == b.device && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
               a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

// The socket file now; nullopt when there is none.
std::optional<FileIdentity> socket_file() {
    struct stat info {};
    if (::lstat(SOCKET_FILE.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_ctim};
}

std::string lowercase_words(const std::string& text) {
    std::string words;
    for (const unsigned char c : text) {
        if (std::isspace(c) != 0) {
            if (!words.empty() && words.back() != ' ') words.push_back(' ');
        } else {
            words.push_back(static_cast<char>(std::tolower(c)));
        }
    }
    return words;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a dbus-run-session";
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under xvfb-run -a dbus-run-session";
        const auto other = harlume::testing::another_harlume();
        ASSERT_TRUE(other.empty()) << other;
        std::string pattern = (fs::temp_directory_path() / "harlume-program-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "runtime");
        fs::create_directories(home_ / "cache");  // Mesa's shader cache does not create it
        fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // The program's environment: a home of its own, and the language from LANGUAGE alone (empty: unset).
    [[nodiscard]] std::vector<std::string> environment(const std::string& language = "") const {
        return environment_with({
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
            {"LANGUAGE", language},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "C.UTF-8"},
        });
    }

    [[nodiscard]] fs::path state_file() const {
        return home_ / "config" / "com.harlume.desktop" / ".window-state.json";
    }

    fs::path home_;
};

// The program is up once it has created a socket file of its own (not one left behind by an earlier run).
::testing::AssertionResult listening(Child& program, const std::optional<FileIdentity>& before) {
    const bool created = wait_for(
        [&] {
            auto now = socket_file();
            return (now && now != before) || !program.running();
        },
        60s);
    if (!program.running()) return ::testing::AssertionFailure() << "the program ended";
    if (!created) return ::testing::AssertionFailure() << "no socket file at " << SOCKET_FILE << " within 60 s";
    return ::testing::AssertionSuccess();
}

// A normal end: status 0, and the socket file removed. The program takes over SIGTERM once its loop is set up, which
// can come seconds after its socket on a busy machine; a SIGTERM before that ends it the default way.
void end_normally(Child& program) {
    EXPECT_TRUE(wait_for([&] { return program.catches(SIGTERM) || !program.running(); }, 60s))
        << "the program did not take over SIGTERM within 60 s";
    EXPECT_EQ(program.terminate(30s), 0);
    EXPECT_FALSE(socket_file().has_value()) << SOCKET_FILE << " is still there after a normal end";
}

// A launch while the first instance runs: hands over and ends with status 0.
void launch_second(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child second(argv, env);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(30s), 0) << "the second launch did not end with status 0 within 30 s";
}

// ---- The start page, in the user's language ----

struct StartPageCase {
    std::string name;
    std::string language;  // LANGUAGE; empty: unset
    std::string heading;
    std::string button;
    friend void PrintTo(const StartPageCase& entry, std::ostream* out) { *out << entry.name; }
};

class StartPage : public Program, public ::testing::WithParamInterface<StartPageCase> {};

// One look at the screen: the text read (lowercase, single spaces) and the last tool that failed, if any.
struct ScreenRead {
    std::string text;
    std::string problem;
};

// Takes a screenshot into `screenshot` and reads it, each tool within its limit cut to `deadline`. The button's white
// label on the accent colour escapes OCR, so a second copy has white made black and the accent made background.
ScreenRead read_screen(const fs::path& screenshot, const fs::path& work, const Deadline& deadline) {
    ScreenRead read;
    const auto failed = [&](const harlume::testing::ToolRun& run) {
        if (!run.ok()) read.problem = run.describe();
        return !run.ok();
    };
    if (failed(run_tool({"import", "-window", "root", screenshot.string()}, deadline.cap(IMAGE_LIMIT)))) return read;
    std::vector<fs::path> images{screenshot};
    const auto recoloured = work / "ocr.png";
    if (!failed(run_tool({"convert", screenshot.string(), "-fuzz", "2%", "-fill", "black", "-opaque", "white", "-fuzz",
                          "30%", "-fill", "#f6f8fa", "-opaque", "#22c6d3", recoloured.string()},
                         deadline.cap(IMAGE_LIMIT)))) {
        images.push_back(recoloured);
    }
    // One thread each: threads that wait on each other only lose time on a busy machine.
    harlume::testing::ToolOptions one_thread;
    one_thread.environment = environment_with({{"OMP_THREAD_LIMIT", "1"}});
    std::string text;
    for (const auto& image : images) {
        const auto ocr = run_tool({"tesseract", image.string(), "stdout"}, deadline.cap(OCR_LIMIT), one_thread);
        if (failed(ocr)) break;
        text += ocr.output + "\n";
    }
    read.text = lowercase_words(text);
    return read;
}

TEST_P(StartPage, ShowsTheWindowWithTheOfflineNotice) {
    const auto& param = GetParam();
    Child program({HARLUME_BINARY}, environment(param.language));
    ASSERT_TRUE(program.started());

    const auto window = wait_for_window(60s);
    ASSERT_TRUE(window) << "no visible window named \"Harlume\" within 60 s; running: " << program.running();
    // No window manager: the window is placed as created, without a frame.
    EXPECT_EQ(geometry_of(*window), (Geometry{0, 0, 1280, 820}));

    // The notice shows once the first probe of the web application fails, which here is at once.
    fs::create_directories(HARLUME_ARTIFACTS);
    const fs::path screenshot = fs::path(HARLUME_ARTIFACTS) / ("start-page-" + param.name + ".png");
    const std::string heading = lowercase_words(param.heading);
    const std::string button = lowercase_words(param.button);
    ScreenRead last;
    std::string text;  // the last text read at all
    const bool read = wait_until(
        [&](const Deadline& deadline) {
            last = read_screen(screenshot, home_, deadline);
            if (!last.text.empty()) text = last.text;
            return last.text.find(heading) != std::string::npos && last.text.find(button) != std::string::npos;
        },
        90s);
    EXPECT_TRUE(read) << "expected \"" << param.heading << "\" and \"" << param.button
                      << "\" within 90 s; last read: \"" << text << "\""
                      << (last.problem.empty() ? "" : "\nlast failure: " + last.problem)
                      << "\nlast screenshot: " << screenshot;

    end_normally(program);
}

INSTANTIATE_TEST_SUITE_P(Languages, StartPage,
                         ::testing::Values(StartPageCase{"en", "", "No connection", "Try again"},
                                           StartPageCase{"nl", "nl", "Geen verbinding", "Opnieuw proberen"}),
                         [](const auto& entry) { return entry.param.name; });

// ---- Started minimized ----

TEST_F(Program, MinimizedRunsWithoutAVisibleWindow) {
    const auto before = socket_file();
    Child program({HARLUME_BINARY, "--minimized"}, environment());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(listening(program, before));

    EXPECT_TRUE(no_window_shows(3s)) << "a window showed under --minimized";
    EXPECT_TRUE(program.running());
    end_normally(program);
}

// ---- An update marker that cannot be read ----

// A folder where the marker left by an update would be: no notice, the folder stays, and the program starts as
// always, shows its window and keeps running.
TEST_F(Program, AnUnreadableUpdateMarkerIsLeftAndStartUpGoesOn) {
    const fs::path marker = home_ / "data" / "com.harlume.desktop" / "just-updated.txt";
    fs::create_directories(marker / "inside");
    Child program({HARLUME_BINARY}, environment());
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(wait_for_window(20s)) << "no visible window named \"Harlume\"; running: " << program.running();
    EXPECT_TRUE(stays_false([&](const Deadline&) { return !program.running(); }, 3s)) << "the program ended";
    EXPECT_TRUE(fs::is_directory(marker));
    end_normally(program);
}

// ---- A second launch brings the first instance's window forward ----

struct SecondLaunchCase {
    std::string name;
    std::vector<std::string> arguments;  // after the program path
    // Started without a display and with a home of its own, which it must leave as it found it: a second launch
    // hands over before it opens the display or touches a file.
    bool without_display = false;
    friend void PrintTo(const SecondLaunchCase& entry, std::ostream* out) { *out << entry.name; }
};

class SecondLaunch : public Program, public ::testing::WithParamInterface<SecondLaunchCase> {};

TEST_P(SecondLaunch, EndsAndShowsTheFirstWindow) {
    const auto& param = GetParam();
    const auto before = socket_file();
    Child first({HARLUME_BINARY, "--minimized"}, environment());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(listening(first, before));
    ASSERT_TRUE(visible_windows().empty());

    auto argv = param.arguments;
    argv.insert(argv.begin(), HARLUME_BINARY);
    auto env = environment();
    const fs::path own_home = home_ / "second";
    if (param.without_display) {
        fs::create_directories(own_home);
        env = environment_with({
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"HOME", own_home.string()},
            {"XDG_CONFIG_HOME", (own_home / "config").string()},
            {"XDG_DATA_HOME", (own_home / "data").string()},
            {"XDG_CACHE_HOME", (own_home / "cache").string()},
            {"XDG_RUNTIME_DIR", (own_home / "runtime").string()},
        });
    }
    launch_second(argv, env);

    const auto window = wait_for_window(30s);
    ASSERT_TRUE(window) << "the first instance's window did not show";
    EXPECT_EQ(geometry_of(*window), (Geometry{0, 0, 1280, 820}));
    EXPECT_TRUE(first.running());
    if (param.without_display) {
        std::vector<std::string> written;
        for (const auto& entry : fs::recursive_directory_iterator(own_home)) written.push_back(entry.path());
        EXPECT_TRUE(written.empty()) << "the second launch wrote " << ::testing::PrintToString(written);
    }
    end_normally(first);
}

// An argument list whose message passes the first instance's 64 KiB cap.
std::vector<std::string> long_argument_list() {
    return std::vector<std::string>(4000, std::string(31, 'a'));
}

INSTANTIATE_TEST_SUITE_P(Arguments, SecondLaunch,
                         ::testing::Values(SecondLaunchCase{"Plain", {}},
                                           SecondLaunchCase{"Minimized", {"--minimized"}},
                                           SecondLaunchCase{"WithoutADisplay", {}, true},
                                           SecondLaunchCase{"OverTheMessageCap", long_argument_list()}),
                         [](const auto& entry) { return entry.param.name; });

// Holds the X server for this test's connection alone: every other client, a new one included, waits.
class ServerGrab {
public:
    ServerGrab() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        XGrabServer(display_);
        XSync(display_, False);
    }
    // The connection stays open until the end: were it the server's only set-up client, closing it would reset the
    // server and drop the connections that waited.
    ~ServerGrab() {
        if (display_ == nullptr) return;
        release();
        XCloseDisplay(display_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;
    [[nodiscard]] bool held() const { return display_ != nullptr; }
    void release() {
        XUngrabServer(display_);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// A launch that reaches the first instance before it has built its window is answered once the window exists.
TEST_F(Program, SecondLaunchDuringStartUpShowsTheWindowOnceItExists) {
    const auto before = socket_file();
    ServerGrab grab;  // the first instance cannot get past opening the display until it is released
    ASSERT_TRUE(grab.held()) << "could not open the display";
    Child first({HARLUME_BINARY, "--minimized"}, environment());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(listening(first, before));
    launch_second({HARLUME_BINARY}, environment());
    // Time for the first instance to take the message in while it still waits for the display.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(first.running());
    grab.release();

    const auto window = wait_for_window(60s);
    EXPECT_TRUE(window) << "the window stayed hidden";
    end_normally(first);
}

// ---- The window's size and position, saved at a normal end and restored ----

TEST_F(Program, WindowStateIsSavedAtANormalEndAndRestored) {
    const Geometry moved{137, 91, 1000, 700};
    {
        Child program({HARLUME_BINARY}, environment());
        ASSERT_TRUE(program.started());
        const auto window = wait_for_window(60s);
        ASSERT_TRUE(window) << "no visible window named \"Harlume\"";
        for (const auto& move : {run_tool({"xdotool", "windowmove", *window, std::to_string(moved.x),
                                           std::to_string(moved.y)},
                                          XDOTOOL_LIMIT),
                                 run_tool({"xdotool", "windowsize", *window, std::to_string(moved.width),
                                           std::to_string(moved.height)},
                                          XDOTOOL_LIMIT)}) {
            ASSERT_TRUE(move.ok()) << move.describe();
        }
        std::optional<Geometry> seen;
        ASSERT_TRUE(wait_until(
            [&](const Deadline& deadline) {
                seen = geometry_of(*window, deadline.cap(XDOTOOL_LIMIT));
                return seen == moved;
            },
            20s))
            << "the window is at " << seen.value_or(Geometry{});
        // GTK keeps what X did rather than putting its own idea of the window back (and has the events by then).
        EXPECT_TRUE(stays_false(
            [&](const Deadline& deadline) {
                seen = geometry_of(*window, deadline.cap(XDOTOOL_LIMIT));
                return seen && seen != moved;
            },
            1s))
            << "the window went to " << seen.value_or(Geometry{});
        end_normally(program);
    }

    std::ifstream in(state_file());
    ASSERT_TRUE(in) << state_file() << " was not written";
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto main_at = text.find("\"main\": {");
    ASSERT_NE(main_at, std::string::npos) << text;
    std::size_t previous = main_at;
    for (const char* key : {"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
                            "fullscreen"}) {
        const auto at = text.find("\"" + std::string(key) + "\":", main_at);
        ASSERT_NE(at, std::string::npos) << key << " missing in\n" << text;
        EXPECT_GT(at, previous) << key << " out of order in\n" << text;
        previous = at;
    }
    const auto number = [&](const std::string& key) {
        std::smatch match;
        const std::regex pattern("\"" + key + "\": (-?\\d+)");
        const std::string rest = text.substr(main_at);
        return std::regex_search(rest, match, pattern) ? std::stoi(match[1]) : -1;
    };
    EXPECT_EQ((Geometry{number("x"), number("y"), number("width"), number("height")}), moved) << text;

    // Started minimized it stays hidden; a second launch shows it where it was, at the size it had.
    const auto before = socket_file();
    Child program({HARLUME_BINARY, "--minimized"}, environment());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(listening(program, before));
    EXPECT_TRUE(no_window_shows(2s)) << "a window showed under --minimized";
    launch_second({HARLUME_BINARY}, environment());
    const auto window = wait_for_window(30s);
    ASSERT_TRUE(window) << "the window did not show on the second launch";
    const auto restored = geometry_of(*window);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->width, moved.width);
    EXPECT_EQ(restored->height, moved.height);
    EXPECT_NEAR(restored->x, moved.x, 4);
    EXPECT_NEAR(restored->y, moved.y, 4);
    end_normally(program);
}

}  // namespace
