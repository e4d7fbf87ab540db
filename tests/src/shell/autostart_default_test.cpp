// The first-run start-at-login default on the headless backend.
#include "shell/autostart_default.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarn/facilities/autostart.h"
#include "quarn/headless.h"

namespace {

constexpr const char* kIdentifier = "test.harlume.autostart-default";

class AutostartDefault : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "harlume-test-XXXXXX").string();
        root_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
        set_env("HOME", root_ / "home");
        set_env("XDG_CONFIG_HOME", root_ / "config");
        set_env("XDG_DATA_HOME", root_ / "data");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void set_env(const std::string& name, const std::filesystem::path& value) {
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // One start of the program, as far as the default is concerned.
    static quarn::App start() {
        quarn::Context context;
        context.config.identifier = kIdentifier;
        context.package.name = "Harlume";
        quarn::Builder builder;
        builder.plugin(quarn::autostart::plugin(
            {quarn::autostart::Mechanism::XdgAutostart, {"--minimized"}, std::nullopt}));
        auto app = builder.build(std::move(context));
        if (!app) throw std::runtime_error(app.error().message);
        harlume::shell::apply_autostart_default(app->handle());
        return std::move(*app);
    }

    static const quarn::autostart::AutoLaunchManager& autostart(const quarn::App& app) {
        return app.handle().state<quarn::autostart::AutoLaunchManager>();
    }

    [[nodiscard]] std::filesystem::path marker() const {
        return root_ / "data" / kIdentifier / "autostart-default-set";
    }

    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(AutostartDefault, FirstStartEnablesAndWritesTheMarker) {
    auto app = start();
    EXPECT_EQ(autostart(app).is_enabled(), true);
    EXPECT_EQ(read_file(marker()), "1");
}

TEST_F(AutostartDefault, LaterStartsLeaveTheUsersChoice) {
    {
        auto first = start();
        ASSERT_TRUE(autostart(first).disable());  // the user turns it off
    }
    auto second = start();
    EXPECT_EQ(autostart(second).is_enabled(), false);
    EXPECT_EQ(read_file(marker()), "1");
}

TEST_F(AutostartDefault, AMarkerThatCouldNotBeWrittenAppliesTheDefaultAgain) {
    // A file where the data directory's parent should be: neither the folder nor the marker can be made.
    std::ofstream(root_ / "data") << "in the way";
    {
        auto first = start();
        EXPECT_EQ(autostart(first).is_enabled(), true);
        ASSERT_TRUE(autostart(first).disable());
    }
    EXPECT_FALSE(std::filesystem::exists(marker().parent_path()));
    auto second = start();
    EXPECT_EQ(autostart(second).is_enabled(), true);
}

TEST_F(AutostartDefault, AMarkerThatIsALinkCountsByWhatItPointsTo) {
    const struct {
        const char* what;
        const char* target;  // under the test's root
        bool enabled;
    } cases[] = {
        {"a link to nothing is no marker", "nowhere", true},
        {"a link to a file is a marker", "elsewhere", false},
    };
    std::ofstream(root_ / "elsewhere") << "1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(marker().parent_path());
        std::filesystem::create_directories(marker().parent_path());
        std::filesystem::create_symlink(root_ / c.target, marker());
        auto app = start();
        EXPECT_EQ(autostart(app).is_enabled(), c.enabled);
        ASSERT_TRUE(autostart(app).disable());
    }
}

TEST_F(AutostartDefault, NoDataDirectoryMeansNothingIsDone) {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");  // the data directory cannot be resolved
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    auto app = start();
    EXPECT_EQ(autostart(app).is_enabled(), false);
}

}  // namespace
