// The context an application is built with: configuration, package information, assets, icon, access rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver/semver.h"
#include "quarn/acl.h"
#include "quarn/assets.h"

namespace quarn {

// Straight (not premultiplied) RGBA pixels, rows from top to bottom.
struct Image {
    // The span does not own the pixels, so whatever holds them must outlive the Image. At four
    // bytes per pixel, a 2 by 2 image needs 16 bytes.
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct SecurityConfig {
    std::optional<std::string> csp;
    bool freeze_object_prototype = false;
    bool asset_protocol_enabled = false;
    // A map keeps one value per header name, so a name given twice ends up with a single value.
    std::map<std::string, std::string> headers;
};

struct DmgLayout {
    std::uint32_t window_width = 0, window_height = 0;
    // These coordinates are signed while the window size is unsigned, so the two positions can be
    // negative.
    std::int32_t app_x = 0, app_y = 0;
    std::int32_t applications_link_x = 0, applications_link_y = 0;
};

struct PackagingConfig {
    std::string minimum_macos_version;
    std::string minimum_mobile_version;
    std::string linux_release;
    std::uint32_t android_min_sdk = 0;
    DmgLayout dmg;
};

struct WindowConfig {
    std::string label;
};

struct TrayConfig {
    std::string id;
};

struct AboutTexts {
    std::optional<std::string> copyright;
    std::optional<std::string> credits;
};

struct Config {
    std::string product_name;
    std::optional<std::string> main_executable_name;
    std::string package_version;
    std::string identifier;
    std::vector<WindowConfig> window_configs;
    std::optional<TrayConfig> tray;
    SecurityConfig security;
    bool with_global_api = false;
    AboutTexts about_texts;
    std::string frontend_dir;
    std::vector<std::string> bundle_icons;
    PackagingConfig packaging;
    std::map<std::string, nlohmann::json> plugin_settings;
};

struct PackageInfo {
    std::string name;
    semver::Version version;
    // These views own no text, so the characters they refer to must outlive the PackageInfo.
    std::string_view authors;
    std::string_view description;
    std::string_view crate_name;
};

// How page commands reach their handler: straight (Brownfield) or through an isolation layer (not offered).
enum class Pattern { Brownfield };

struct Context {
    Config config;
    // The unique_ptr owns the provider, which makes Context movable but not copyable.
    std::unique_ptr<AssetProvider> assets;
    std::optional<Image> default_window_icon;
    std::optional<Image> app_icon;
    std::optional<Image> tray_icon;
    PackageInfo package;
    // Brownfield is the enum's only value, so it is also the default.
    Pattern pattern = Pattern::Brownfield;
    AccessAuthority authority;
    std::optional<std::string> global_api_scripts;
};

}  // namespace quarn
