#include "config/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace harlume::config {
namespace {

const AclHosts HOSTS{"app.harlume.com", "harlume.com"};

class AccessData : public ::testing::Test {
protected:
    static const quarn::AccessAuthority& authority() {
        static const quarn::AccessAuthority built = build_access_authority(HOSTS);
        return built;
    }
};

std::string dashed(std::string command) {
    for (char& c : command) {
        if (c == '_') c = '-';
    }
    return command;
}

TEST_F(AccessData, ManifestsInByteOrderWithTheirTotals) {
    std::vector<std::string> keys;
    std::size_t commands = 0;
    std::size_t permissions = 0;
    for (const auto& [key, manifest] : authority().acl) {
        keys.push_back(key);
        std::set<std::string> distinct;
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            distinct.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
            distinct.insert(permission.denied_commands.begin(), permission.denied_commands.end());
        }
        commands += distinct.size();
        permissions += manifest.permissions.size();
        EXPECT_TRUE(manifest.permission_sets.empty()) << key;
        EXPECT_FALSE(manifest.global_scope_schema.has_value()) << key;
        EXPECT_EQ(manifest.default_set.has_value(), key != "__app-acl__") << key;
        if (manifest.default_set) {
            EXPECT_EQ(manifest.default_set->identifier, "default");
            EXPECT_EQ(manifest.default_set->description, "");
        }
    }
    const std::vector<std::string> expected_keys = {
        "__app-acl__", "autostart", "core",          "core:app",      "core:event",
        "core:image",  "core:menu", "core:path",     "core:resources", "core:tray",
        "core:webview", "core:window", "opener",     "updater",       "window-state"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(commands, 180U);
    EXPECT_EQ(permissions, 361U);
    EXPECT_TRUE(authority().acl.at("core").permissions.empty());
    EXPECT_EQ(authority().acl.at("core").default_set->permissions.size(), 9U);
    EXPECT_EQ(authority().acl.at("core:menu").default_set->permissions.size(), 22U);
}

TEST_F(AccessData, CoreWindowManifestIsComplete) {
    const std::vector<std::string> commands = {
        "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
        "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
        "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
        "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
        "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
        "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"};
    ASSERT_EQ(commands.size(), 79U);
    const quarn::AclManifest& window = authority().acl.at("core:window");
    ASSERT_EQ(window.permissions.size(), 158U);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const auto allow = window.permissions.find("allow-" + dashed(command));
        const auto deny = window.permissions.find("deny-" + dashed(command));
        ASSERT_NE(allow, window.permissions.end());
        ASSERT_NE(deny, window.permissions.end());
        EXPECT_EQ(allow->second.allowed_commands, std::vector<std::string>{command});
        EXPECT_TRUE(allow->second.denied_commands.empty());
        EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{command});
        EXPECT_TRUE(deny->second.allowed_commands.empty());
        for (const auto* permission : {&allow->second, &deny->second}) {
            EXPECT_FALSE(permission->description || permission->allow_scope || permission->deny_scope ||
                         permission->target_platforms || permission->permission_version);
        }
    }
    const std::vector<std::string> defaults = {
        "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
        "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
        "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
        "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
        "allow-internal-toggle-maximize"};
    EXPECT_EQ(window.default_set->permissions, defaults);
}

TEST_F(AccessData, OpenerDefaultUrlsScope) {
    const quarn::AclManifest& opener = authority().acl.at("opener");
    EXPECT_EQ(opener.permissions.size(), 7U);
    const quarn::AclPermission& urls = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    EXPECT_TRUE(urls.denied_commands.empty());
    EXPECT_FALSE(urls.deny_scope.has_value());
    ASSERT_TRUE(urls.allow_scope.has_value());
    const std::vector<nlohmann::json> scope = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(*urls.allow_scope, scope);
    EXPECT_EQ(opener.default_set->permissions,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST_F(AccessData, GrantsShape) {
    const quarn::AccessAuthority& a = authority();
    EXPECT_TRUE(a.check_app_commands);
    EXPECT_TRUE(a.denied.empty());
    EXPECT_TRUE(a.command_scopes.empty());
    EXPECT_TRUE(a.global_scopes.empty());
    ASSERT_EQ(a.allowed.size(), 2U);
    EXPECT_EQ(a.allowed.begin()->first, "desktop_notify");
    EXPECT_EQ(std::next(a.allowed.begin())->first, "desktop_unread");

    const auto patterns = granted_remote_patterns(HOSTS);
    EXPECT_EQ(patterns, (std::array<std::string, 3>{"https://app.harlume.com/*", "https://harlume.com/*",
                                                    "https://www.harlume.com/*"}));
    std::set<const void*> compiled;
    for (const auto& [command, rules] : a.allowed) {
        SCOPED_TRACE(command);
        ASSERT_EQ(rules.size(), 4U);
        EXPECT_TRUE(std::holds_alternative<quarn::CommandOriginLocal>(rules[0].origin));
        for (std::size_t i = 0; i < rules.size(); ++i) {
            ASSERT_EQ(rules[i].window_patterns.size(), 1U);
            EXPECT_EQ(rules[i].window_patterns[0].text(), "main");
            EXPECT_TRUE(rules[i].webview_patterns.empty());
            EXPECT_FALSE(rules[i].scope_id.has_value());
            if (i == 0) continue;
            const auto* remote = std::get_if<quarn::RemotePattern>(&rules[i].origin);
            ASSERT_NE(remote, nullptr);
            EXPECT_EQ(remote->text, patterns[i - 1]);
            ASSERT_NE(remote->pattern, nullptr);
            compiled.insert(remote->pattern.get());
        }
    }
    EXPECT_EQ(compiled.size(), 6U) << "each rule owns its compiled pattern";
}

}  // namespace
}  // namespace harlume::config
