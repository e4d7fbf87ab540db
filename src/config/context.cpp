/*
 * Assembles the framework context once from compiled-in literals, the product settings and the
 * generated asset table. The configuration takes its version from the build values and its updater
 * plugin section from the settings' endpoint and key. The package descriptor parses that same
 * version, and the access authority is built from the web application's host and the apex domain,
 * so an unparsable version or a base address without a host is fatal. call_build_app_context wraps
 * the builder so the context thread in lib.cpp can fill an optional that its caller inspects after
 * joining.
 */
#include "config/context.h"

#include "config/acl.h"
#include "config/icon.h"

namespace harlume::config {
namespace {

// The endpoint list holds just the one configured address, matching UPDATE_ENDPOINT_COUNT.
nlohmann::json updater_settings(const ProductSettings& settings) {
    nlohmann::json section = nlohmann::json::object();
    section["endpoints"] = nlohmann::json::array({settings.update_endpoint});
    section["pubkey"] = settings.update_pubkey;
    section["windows"] = nlohmann::json::object({{"installMode", "passive"}});
    return section;
}

}  // namespace

BuiltinContext build_app_context(AssetTable assets, const ProductSettings& settings) {
    BuiltinContext context;

    // 1. The configuration's texts.
    BuiltinConfig& config = context.config;
    config.product_name = std::string(PRODUCT_NAME);
    config.package_version = std::string(package_version());
    config.identifier = settings.identifier;
    config.frontend_dir = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                           "icons/icon.icns"};
    config.security = quarn::SecurityConfig{};
    config.with_global_api = false;
    config.packaging = quarn::PackagingConfig{
        .minimum_macos_version = "10.13",
        .minimum_mobile_version = "15.0",
        .linux_release = "1",
        .android_min_sdk = 24,
        .dmg = {.window_width = 660, .window_height = 400, .app_x = 180, .app_y = 170,
                .applications_link_x = 480, .applications_link_y = 170},
    };

    // 2.-3. The plugin section: the update engine's settings.
    config.plugin_settings.emplace("updater", updater_settings(settings));

    // 4. The assets.
    context.assets = std::make_unique<BuiltinAssets>(std::move(assets));
    context.default_window_icon = quarn::Image{DEFAULT_WINDOW_ICON.rgba, DEFAULT_WINDOW_ICON.width,
                                               DEFAULT_WINDOW_ICON.height};

    // 5. The package descriptor.
    auto version = semver::parse(package_version());
    // The version is a build definition, so a -DHARLUME_VERSION that is not semantic-version text
    // stops the program here.
    if (!version) quarn::fatal("failed to parse the package version", version.error().message);
    context.package = PackageDescriptor{
        .name = std::string(PRODUCT_NAME),
        .version = std::move(*version),
        .authors = "",
        .description = "Harlume for Windows",
        .crate_name = "harlume-desktop",
    };

    // 6. The access rules.
    context.authority = build_access_authority(AclHosts{web_app_host(settings), settings.apex_domain});
    context.pattern = quarn::Pattern::Brownfield;
    return context;
}

void call_build_app_context(std::optional<BuiltinContext>& place, AssetTable assets, const ProductSettings& settings) {
    // Emplacing rather than returning lets the joining thread tell a finished build from none: an
    // empty optional is fatal there.
    place.emplace(build_app_context(std::move(assets), settings));
}

}  // namespace harlume::config
