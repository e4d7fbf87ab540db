// The built-in context: every value the program is built with.
#include <gtest/gtest.h>

#include "config/context.h"
#include "lib.h"

namespace {

using harlume::config::ASSET_TABLE;

TEST(BuiltinContext, HoldsTheProductsConfiguration) {
    const auto context = harlume::build_context_on_thread(ASSET_TABLE);
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Harlume");
    EXPECT_EQ(config.package_version, "0.3.2");
    EXPECT_EQ(config.identifier, "com.harlume.desktop");
    EXPECT_FALSE(config.main_executable_name);
    EXPECT_TRUE(config.window_configs.empty());
    EXPECT_FALSE(config.tray);
    EXPECT_FALSE(config.security.csp);
    EXPECT_FALSE(config.security.freeze_object_prototype);
    EXPECT_FALSE(config.security.asset_protocol_enabled);
    EXPECT_TRUE(config.security.headers.empty());
    EXPECT_FALSE(config.with_global_api);
    EXPECT_FALSE(config.about_texts.copyright);
    EXPECT_FALSE(config.about_texts.credits);
    EXPECT_EQ(config.frontend_dir, "../dist");
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.ico",
                                                             "icons/icon.icns"}));
    EXPECT_EQ(config.packaging.minimum_macos_version, "10.13");
    EXPECT_EQ(config.packaging.minimum_mobile_version, "15.0");
    EXPECT_EQ(config.packaging.linux_release, "1");
    EXPECT_EQ(config.packaging.android_min_sdk, 24u);
    EXPECT_EQ(config.packaging.dmg.window_width, 660u);
    EXPECT_EQ(config.packaging.dmg.window_height, 400u);
    EXPECT_EQ(config.packaging.dmg.app_x, 180);
    EXPECT_EQ(config.packaging.dmg.app_y, 170);
    EXPECT_EQ(config.packaging.dmg.applications_link_x, 480);
    EXPECT_EQ(config.packaging.dmg.applications_link_y, 170);
}

TEST(BuiltinContext, UpdaterSectionHasExactlyItsThreeKeys) {
    const auto context = harlume::config::build_app_context(ASSET_TABLE);
    const auto& plugins = context.config.plugin_settings;
    ASSERT_EQ(plugins.size(), 1u);
    const auto& updater = plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    EXPECT_EQ(updater.size(), 3u);
    EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"https://harlume.com/desktop/latest-mac.json"}));
    EXPECT_EQ(updater.at("endpoints").size(), harlume::config::UPDATE_ENDPOINT_COUNT);
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
}

TEST(BuiltinContext, PackageDescriptorAndParts) {
    const auto context = harlume::config::build_app_context(ASSET_TABLE);
    const auto& package = context.package;
    EXPECT_EQ(package.name, "Harlume");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 3u);
    EXPECT_EQ(package.version.patch, 2u);
    EXPECT_TRUE(package.version.pre.empty());
    EXPECT_TRUE(package.version.build.empty());
    EXPECT_EQ(package.version.to_string(), "0.3.2");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "Harlume for Windows");
    EXPECT_EQ(package.crate_name, "harlume-desktop");

    ASSERT_TRUE(context.default_window_icon);
    EXPECT_EQ(context.default_window_icon->width, 32u);
    EXPECT_EQ(context.default_window_icon->height, 32u);
    EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
    EXPECT_FALSE(context.app_icon);
    EXPECT_FALSE(context.tray_icon);
    EXPECT_FALSE(context.global_api_scripts);
    EXPECT_EQ(context.pattern, quarn::Pattern::Brownfield);
    ASSERT_TRUE(context.assets);
    EXPECT_TRUE(context.assets->get("/index.html"));
    EXPECT_EQ(context.authority.allowed.size(), 2u);
    EXPECT_TRUE(context.authority.check_app_commands);
}

TEST(BuiltinContext, ADifferentIdentifierGivesSeparateDirectories) {
    auto settings = harlume::config::product();
    settings.identifier = "com.harlume.desktop.beta";
    const auto context = harlume::config::build_app_context(ASSET_TABLE, settings);
    EXPECT_EQ(context.config.identifier, "com.harlume.desktop.beta");
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(quarn::PathResolver(context.config.identifier).app_data_dir().value(),
              "/home/u/.local/share/com.harlume.desktop.beta");
}

}  // namespace
