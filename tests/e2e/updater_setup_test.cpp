// The update engine as the program registers it: its state from the built-in section, and a refused section failing
// the build of the application.
#include <gtest/gtest.h>

#include "lib.h"
#include "support.h"
#include "updates/engine/updater.h"

namespace harlume {
namespace {

using namespace updates::engine;

TEST(UpdaterSetup, TheEngineRunsOnTheBuiltInSection) {
    testing::TemporaryHome home;
    auto app = testing::build_program(false, testing::test_settings());
    const auto* state = app.handle().try_state<UpdaterState>();
    ASSERT_NE(state, nullptr);
    const Config expected{.endpoints = {*url::Url::parse(testing::test_settings().update_endpoint)},
                          .pubkey = testing::test_settings().update_pubkey,
                          .windows = WindowsConfig{{}, InstallMode::Passive}};
    EXPECT_EQ(state->config, expected);
    EXPECT_TRUE(state->headers.empty());
    EXPECT_FALSE(state->target);
    EXPECT_EQ(state->version_comparator, nullptr);

    auto updater = build_updater(builder_from_state(app.handle()));
    ASSERT_TRUE(updater) << updater.error().to_string();
    EXPECT_EQ(updater->current_version, app.handle().package_info().version);
    EXPECT_EQ(updater->version_comparator, nullptr);
}

TEST(UpdaterSetup, ARefusedSectionFailsTheBuildNamingIt) {
    testing::TemporaryHome home;
    auto settings = testing::test_settings();
    settings.identifier += ".refused";
    settings.update_endpoint = "http://harlume.com/desktop/latest-mac.json";
    auto builder = make_builder(false);
    auto app = builder.build(config::build_app_context(config::ASSET_TABLE, settings));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message,
              "plugin updater failed to initialize: The configured updater endpoint must use a secure protocol like "
              "`https`.");
}

// The engine's page commands are registered with its plugin, yet no page of this program is granted them: the bridge
// refuses each before the engine sees it, even with well-formed arguments.
TEST(UpdaterSetup, EveryPageIsRefusedTheEnginesCommands) {
    testing::TemporaryHome home;
    auto app = testing::start_program(false);
    const nlohmann::json args = {{"rid", 1}, {"onEvent", "__CHANNEL__:1"}, {"updateRid", 1}, {"bytesRid", 2}};
    for (const char* page : {"quarn://localhost/index.html", "https://app.harlume.com/dashboard"}) {
        for (const char* command : {"check", "download", "install", "download_and_install"}) {
            const std::string key = std::string("plugin:updater|") + command;
            quarn::headless::Call call;
            call.page_url = page;
            call.command = key;
            call.args = args;
            const auto outcome = quarn::headless::invoke(app.handle(), call);
            ASSERT_TRUE(outcome) << page << " " << key;
            EXPECT_FALSE(outcome->ok);
            EXPECT_EQ(outcome->value, nlohmann::json("Command " + key + " not allowed by ACL")) << page;
        }
    }
}

}  // namespace
}  // namespace harlume
