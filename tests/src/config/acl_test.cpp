/*
 * Checks the access-control data that build_access_authority produces for a fixed pair of hosts,
 * using one authority built once and shared by every test here. The tests pin the manifest keys
 * and their order, and each manifest's exact allow/deny permission pairs and default set. They
 * give the core window and opener manifests closer checks of their own. They also check the
 * command grants: each granted command carries one local rule and then one remote rule per pattern
 * from granted_remote_patterns, every rule bound to the "main" window.
 */
#include "config/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::config {
namespace {

// Shared by the authority build and by the GrantsShape check of granted_remote_patterns, so both
// see the same hosts.
const AclHosts HOSTS{"app.harlume.com", "harlume.com"};

class AccessData : public ::testing::Test {
protected:
    // A function-local static is built on first use and then reused by every test in the fixture,
    // so the authority is built only once per test binary; C++11 makes that first construction
    // thread-safe.
    static const quarn::AccessAuthority& authority() {
        static const quarn::AccessAuthority built = build_access_authority(HOSTS);
        return built;
    }
};

// Turns a command name into the suffix of its permission identifier, e.g. "remove_at" becomes
// "remove-at", giving "allow-remove-at" and "deny-remove-at".
std::string dashed(std::string command) {
    for (char& c : command) {
        if (c == '_') c = '-';
    }
    return command;
}

// Iteration must give keys in byte order: "__app-acl__" sorts first because '_' (0x5F) is below
// 'a', and "core" comes before "core:app" because a prefix sorts first.
TEST_F(AccessData, ManifestsInByteOrderWithTheirTotals) {
    std::vector<std::string> keys;
    std::size_t commands = 0;
    std::size_t permissions = 0;
    for (const auto& [key, manifest] : authority().acl) {
        keys.push_back(key);
        // Distinct command names are counted per manifest and then summed, so a name such as "new"
        // that occurs in core:image, core:menu and core:tray counts once in each of them.
        std::set<std::string> distinct;
        for (const auto& [id, permission] : manifest.permissions) {
            // The map key of every permission must equal the permission's own identifier field.
            EXPECT_EQ(id, permission.identifier);
            distinct.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
            distinct.insert(permission.denied_commands.begin(), permission.denied_commands.end());
        }
        commands += distinct.size();
        permissions += manifest.permissions.size();
        EXPECT_TRUE(manifest.permission_sets.empty()) << key;
        EXPECT_FALSE(manifest.global_scope_schema.has_value()) << key;
        // Every manifest except "__app-acl__" must have a default set.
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
    // The per-manifest command counts from the next test sum to 180:
    // 2+3+0+16+4+5+22+8+1+12+18+79+3+4+3.
    EXPECT_EQ(commands, 180U);
    // That is one allow and one deny per command (360), plus opener's extra allow-default-urls,
    // which names no command.
    EXPECT_EQ(permissions, 361U);
    // core has no permissions of its own; its default set only lists the default sets of the 9
    // other core:* manifests.
    EXPECT_TRUE(authority().acl.at("core").permissions.empty());
    EXPECT_EQ(authority().acl.at("core").default_set->permissions.size(), 9U);
    EXPECT_EQ(authority().acl.at("core:menu").default_set->permissions.size(), 22U);
}

// The whole of every manifest: its commands, each with its allow- and deny- permission and nothing else, and its
// default set in its stored order (a renamed command, a reversed or edited default set would show here).
struct ExpectedManifest {
    // Manifest key to look up in the authority's acl map.
    const char* key;
    // Command names with underscores; each must yield exactly one allow- and one deny- permission.
    std::vector<std::string> commands;
    // Whether the manifest carries a default set; only "__app-acl__" does not.
    bool has_default_set;
    // Expected default-set permission identifiers, in stored order, since the comparison is
    // order-sensitive.
    std::vector<std::string> default_set;
};

TEST_F(AccessData, EveryManifestHoldsExactlyItsCommandsAndDefaultSet) {
    // clang-format off
    const std::vector<ExpectedManifest> expected = {
    {"__app-acl__",
     {"desktop_notify", "desktop_unread"},
     false,
     {}},
    {"autostart",
     {"disable", "enable", "is_enabled"},
     true,
     {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core",
     {},
     true,
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
      "identifier", "name", "quarn_version", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
     true,
     {"allow-version", "allow-name", "allow-quarn-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     true,
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     true,
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     true,
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     true,
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources",
     {"close"},
     true,
     {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     true,
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     true,
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
      "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
      "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
      "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
      "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
      "toggle_maximize", "unmaximize", "unminimize"},
     true,
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
      "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
      "allow-internal-toggle-maximize"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     true,
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     true,
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"window-state",
     {"filename", "restore_state", "save_window_state"},
     true,
     {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
    };
    // clang-format on
    ASSERT_EQ(authority().acl.size(), expected.size());
    // ASSERT_EQ on the size above, plus a find for each expected key, means no unexpected key can
    // be present.
    for (const ExpectedManifest& want : expected) {
        SCOPED_TRACE(want.key);
        const auto found = authority().acl.find(want.key);
        ASSERT_NE(found, authority().acl.end());
        const quarn::AclManifest& manifest = found->second;
        // want.key is a const char*, so it is wrapped in string_view; a bare == would compare
        // pointers, not text.
        const bool opener = std::string_view(want.key) == "opener";
        // Two permissions per command, plus one for opener's command-less allow-default-urls:
        // opener's 3 commands give 3*2+1 = 7.
        EXPECT_EQ(manifest.permissions.size(), want.commands.size() * 2 + (opener ? 1 : 0));
        for (const std::string& command : want.commands) {
            SCOPED_TRACE(command);
            const auto allow = manifest.permissions.find("allow-" + dashed(command));
            const auto deny = manifest.permissions.find("deny-" + dashed(command));
            ASSERT_NE(allow, manifest.permissions.end());
            ASSERT_NE(deny, manifest.permissions.end());
            // An allow permission must name exactly its own command and deny nothing; a deny
            // permission must mirror that.
            EXPECT_EQ(allow->second.allowed_commands, std::vector<std::string>{command});
            EXPECT_TRUE(allow->second.denied_commands.empty());
            EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{command});
            EXPECT_TRUE(deny->second.allowed_commands.empty());
            // Neither permission of a pair may carry a description, a scope, target platforms or a
            // version.
            for (const auto* permission : {&allow->second, &deny->second}) {
                EXPECT_FALSE(permission->description || permission->allow_scope || permission->deny_scope ||
                             permission->target_platforms || permission->permission_version);
            }
        }
        // ASSERT rather than EXPECT, so a missing default set stops this manifest before the next
        // line dereferences it.
        ASSERT_EQ(manifest.default_set.has_value(), want.has_default_set);
        if (manifest.default_set) EXPECT_EQ(manifest.default_set->permissions, want.default_set);
    }
}

// Repeats the core:window checks against a separate list, so a change to that manifest must be
// made in two places before these tests pass.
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
    // Guards the literal list itself: a dropped or duplicated entry would fail here before any
    // lookup.
    ASSERT_EQ(commands.size(), 79U);
    const quarn::AclManifest& window = authority().acl.at("core:window");
    // 79 commands times one allow and one deny gives 158, so no extra permission may exist.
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
    // The 28 defaults grant only read-style queries plus internal-toggle-maximize; no setter or
    // create command may appear, and the order is compared too.
    EXPECT_EQ(window.default_set->permissions, defaults);
}

// opener is the only manifest here with a scoped permission. allow-default-urls names no command
// and carries an allow scope of four URL patterns.
TEST_F(AccessData, OpenerDefaultUrlsScope) {
    const quarn::AclManifest& opener = authority().acl.at("opener");
    // 3 commands times 2, plus allow-default-urls, gives 7.
    EXPECT_EQ(opener.permissions.size(), 7U);
    const quarn::AclPermission& urls = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    EXPECT_TRUE(urls.denied_commands.empty());
    EXPECT_FALSE(urls.deny_scope.has_value());
    ASSERT_TRUE(urls.allow_scope.has_value());
    // Each scope entry is a JSON object with a single "url" field; the vector comparison also
    // checks the entries' order.
    const std::vector<nlohmann::json> scope = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(*urls.allow_scope, scope);
    // The default set bundles the URL scope with the open-url and reveal commands, but not with
    // open-path.
    EXPECT_EQ(opener.default_set->permissions,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST_F(AccessData, GrantsShape) {
    const quarn::AccessAuthority& a = authority();
    // check_app_commands is true, and exactly the two "__app-acl__" commands are granted, with
    // nothing denied and no scopes attached.
    EXPECT_TRUE(a.check_app_commands);
    EXPECT_TRUE(a.denied.empty());
    EXPECT_TRUE(a.command_scopes.empty());
    EXPECT_TRUE(a.global_scopes.empty());
    ASSERT_EQ(a.allowed.size(), 2U);
    // allowed iterates in key order, so desktop_notify comes before desktop_unread.
    EXPECT_EQ(a.allowed.begin()->first, "desktop_notify");
    EXPECT_EQ(std::next(a.allowed.begin())->first, "desktop_unread");

    const auto patterns = granted_remote_patterns(HOSTS);
    EXPECT_EQ(patterns, (std::array<std::string, 3>{"https://app.harlume.com/*", "https://harlume.com/*",
                                                    "https://www.harlume.com/*"}));
    std::set<const void*> compiled;
    for (const auto& [command, rules] : a.allowed) {
        SCOPED_TRACE(command);
        // Each command has one local rule followed by one rule per remote pattern: 1 + 3 = 4.
        ASSERT_EQ(rules.size(), 4U);
        EXPECT_TRUE(std::holds_alternative<quarn::CommandOriginLocal>(rules[0].origin));
        for (std::size_t i = 0; i < rules.size(); ++i) {
            ASSERT_EQ(rules[i].window_patterns.size(), 1U);
            // Every rule, local or remote, is bound to the window pattern "main" only, with no
            // webview patterns and no scope id.
            EXPECT_EQ(rules[i].window_patterns[0].text(), "main");
            EXPECT_TRUE(rules[i].webview_patterns.empty());
            EXPECT_FALSE(rules[i].scope_id.has_value());
            // Rule 0 is the local-origin rule, so it has no remote pattern to check.
            if (i == 0) continue;
            const auto* remote = std::get_if<quarn::RemotePattern>(&rules[i].origin);
            ASSERT_NE(remote, nullptr);
            // Rule i pairs with patterns[i - 1], so the remote rules must follow the order that
            // granted_remote_patterns returns.
            EXPECT_EQ(remote->text, patterns[i - 1]);
            ASSERT_NE(remote->pattern, nullptr);
            // The compiled pattern object's address is recorded so the count below can show
            // whether any object is shared between rules.
            compiled.insert(remote->pattern.get());
        }
    }
    // 2 commands times 3 remote rules gives 6 distinct addresses, so no compiled pattern is shared
    // between rules or between commands.
    EXPECT_EQ(compiled.size(), 6U) << "each rule owns its compiled pattern";
}

}  // namespace
}  // namespace harlume::config
