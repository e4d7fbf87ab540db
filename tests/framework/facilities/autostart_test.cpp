// Start at login: the launch-agent property list, the XDG autostart entry, and turning each on and off.
#include "quarn/facilities/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quarn/headless.h"
#include "test_home.h"

namespace {

using quarn::autostart::AutoLaunchManager;
using quarn::autostart::Mechanism;

// Reads a whole file byte for byte; a file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AutostartEntries, LaunchAgentPropertyList) {
    // The fields are label, bundle identifiers, program arguments and optional extra text; the
    // path holds &, < and > to show that arguments are escaped as XML.
    quarn::autostart::LaunchAgent agent{"Harlume", {}, {"/Applications/R&D <beta>/Harlume", "--minimized"}, {}};
    EXPECT_EQ(quarn::autostart::launch_agent_plist(agent),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "  <dict>\n"
              "  <key>Label</key>\n"
              "  <string>Harlume</string>\n"
              "  <key>AssociatedBundleIdentifiers</key>\n"
              "  <array></array>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array><string>/Applications/R&amp;D &lt;beta&gt;/Harlume</string>"
              "<string>--minimized</string></array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "  </dict>\n"
              "</plist>");
}

TEST(AutostartEntries, LaunchAgentWithBundlesAndExtraText) {
    // The label and bundle identifiers are escaped as well, while the extra text goes in verbatim
    // on its own line after RunAtLoad.
    quarn::autostart::LaunchAgent agent{"A&B", {"com.a", "com.b<"}, {"/x"}, "<key>KeepAlive</key><false/>"};
    auto text = quarn::autostart::launch_agent_plist(agent);
    EXPECT_NE(text.find("  <string>A&amp;B</string>\n"), std::string::npos);
    EXPECT_NE(text.find("  <array><string>com.a</string><string>com.b&lt;</string></array>\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("  <true/>\n  <key>KeepAlive</key><false/>\n  </dict>\n</plist>")) << text;
}

TEST(AutostartEntries, DesktopEntry) {
    const std::vector<std::string> command{"/opt/My Apps/100%/R&D/harlume", "--minimized"};
    // The path has a space, so Exec quotes it; its % is doubled to %%, while & stays as it is
    // inside the quotes.
    EXPECT_EQ(quarn::autostart::desktop_entry("Harlume", command),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Harlume\n"
              "Exec=\"/opt/My Apps/100%%/R&D/harlume\" --minimized\n"
              "X-GNOME-Autostart-enabled=true\n"
              "Terminal=false\n");
}

TEST(AutostartEntries, ExecArgumentQuoting) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/harlume", "/usr/bin/harlume"},
        {"--minimized", "--minimized"},
        {"50%", "50%%"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"it's", "\"it's\""},
        {"R&D", "\"R&D\""},
        {"$HOME", "\"\\\\$HOME\""},        // \$ in quotes, its backslash escaped again as a string value
        {"say \"hi\"", "\"say \\\\\"hi\\\\\"\""},
        {"back\\slash", "\"back\\\\\\\\slash\""},  // a literal backslash is four in the file
        {"tick`", "\"tick\\\\`\""},
        {"line\nbreak", "\"line\\nbreak\""},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(quarn::autostart::quote_exec_argument(argument), expected) << argument;
    }
}

// Each test works in a fresh TestHome; SetUp puts an empty file at root()/bin/harlume, because
// enable checks that the application path exists.
class AutostartManager : public testing::Test {
protected:
    void SetUp() override {
        executable_ = home_.root() / "bin" / "harlume";
        std::filesystem::create_directories(executable_.parent_path());
        std::ofstream(executable_) << "";
    }

    // Every manager made here has the label Harlume, that executable and the single argument
    // --minimized.
    [[nodiscard]] AutoLaunchManager manager(Mechanism mechanism) const {
        return AutoLaunchManager(mechanism, "Harlume", executable_, {"--minimized"});
    }

    quarn::test::TestHome home_;
    std::filesystem::path executable_;
};

TEST_F(AutostartManager, LaunchAgentRoundTripCreatesLaunchAgents) {
    // The Library folder is made first, because enable creates LaunchAgents only inside an
    // existing Library, as the next test shows.
    std::filesystem::create_directories(home_.home() / "Library");
    auto agent = manager(Mechanism::LaunchAgent);
    const auto file = home_.home() / "Library" / "LaunchAgents" / "Harlume.plist";
    EXPECT_EQ(agent.entry_path(), file);
    EXPECT_EQ(agent.is_enabled(), false);

    ASSERT_TRUE(agent.enable());
    EXPECT_EQ(agent.is_enabled(), true);
    EXPECT_EQ(read_file(file), quarn::autostart::launch_agent_plist(
                                   {"Harlume", {}, {executable_.string(), "--minimized"}, std::nullopt}));
    ASSERT_TRUE(agent.enable());  // again: rewritten, still one file
    EXPECT_EQ(agent.is_enabled(), true);

    ASSERT_TRUE(agent.disable());
    EXPECT_EQ(agent.is_enabled(), false);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(agent.disable());  // nothing to remove
}

// With no Library folder, enable fails, makes no Library, and the agent stays off.
TEST_F(AutostartManager, LaunchAgentsIsMadeOnlyInsideAnExistingLibrary) {
    auto agent = manager(Mechanism::LaunchAgent);
    auto enabled = agent.enable();
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(std::filesystem::exists(home_.home() / "Library"));
    EXPECT_EQ(agent.is_enabled(), false);
}

TEST_F(AutostartManager, XdgEntryFollowsXdgConfigHome) {
    auto entry = manager(Mechanism::XdgAutostart);
    // The expected path lies under root()/config, not under home(), so the entry follows the
    // XDG_CONFIG_HOME that TestHome provides.
    const auto file = home_.root() / "config" / "autostart" / "Harlume.desktop";
    EXPECT_EQ(entry.entry_path(), file);
    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(entry.is_enabled(), true);
    const std::vector<std::string> command{executable_.string(), "--minimized"};
    EXPECT_EQ(read_file(file), quarn::autostart::desktop_entry("Harlume", command));
    ASSERT_TRUE(entry.disable());
    EXPECT_EQ(entry.is_enabled(), false);

    home_.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: the default under the home folder
    EXPECT_EQ(entry.entry_path(), home_.home() / ".config" / "autostart" / "Harlume.desktop");
    // enable then writes at the fallback path and succeeds there.
    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(entry.is_enabled(), true);
}

TEST_F(AutostartManager, AppPathMustExistAndBeAbsolute) {
    // The first manager's path is absolute but missing, and the second's exists but is relative,
    // so each check's message can be seen on its own.
    AutoLaunchManager missing(Mechanism::XdgAutostart, "Harlume", "/nonexistent/harlume", {});
    auto result = missing.enable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "app path doesn't exist: /nonexistent/harlume");

    // relative is worked out against the current directory, so it still names the file that SetUp
    // created.
    auto relative = std::filesystem::relative(executable_);
    ASSERT_TRUE(relative.is_relative());
    AutoLaunchManager not_absolute(Mechanism::XdgAutostart, "Harlume", relative, {});
    result = not_absolute.enable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "app path is not absolute: " + relative.string());
    EXPECT_EQ(not_absolute.is_enabled(), false);
}

TEST_F(AutostartManager, WithoutAHomeFolderTheStateIsUnknown) {
    // HOME stays unset for the rest of the test; enable must fail, and is_enabled gives false
    // rather than true.
    home_.set("HOME", std::nullopt);
    EXPECT_FALSE(manager(Mechanism::LaunchAgent).is_enabled());
    EXPECT_FALSE(manager(Mechanism::LaunchAgent).enable());
}

TEST_F(AutostartManager, PluginManagesAnEntryForTheRunningExecutable) {
    quarn::Context context;
    context.config.identifier = "test.harlume.autostart";
    context.package.name = "Harlume";
    quarn::Builder builder;
    // The plugin gets the mechanism, the arguments and no value for its last option; it keeps an
    // AutoLaunchManager in the application's state, which is read back below.
    builder.plugin(quarn::autostart::plugin({Mechanism::XdgAutostart, {"--minimized"}, std::nullopt}));
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error().message;

    auto& autostart = app->handle().state<AutoLaunchManager>();
    ASSERT_TRUE(autostart.enable());
    const auto file = home_.root() / "config" / "autostart" / "Harlume.desktop";
    // The plugin takes the running test binary, resolved through /proc/self/exe, as the
    // application path, and the package name Harlume as the label.
    const std::vector<std::string> command{std::filesystem::canonical("/proc/self/exe").string(), "--minimized"};
    EXPECT_EQ(read_file(file), quarn::autostart::desktop_entry("Harlume", command));
}

}  // namespace
