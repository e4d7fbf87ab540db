/*
 * Assembles the access-control data handed to the quarn framework. build_access_authority walks
 * the compact MANIFESTS table, expanding each entry through build_manifest into allow- and deny-
 * permissions plus an optional default set, and gives the opener manifest one extra URL-scoped
 * permission. It then grants each command in GRANTED_COMMANDS its own list of rules from
 * build_rules: one for the local origin and one per remote pattern from granted_remote_patterns,
 * each limited to the main window. A pattern that fails to compile goes to quarn::fatal instead of
 * being returned, so the caller never gets an authority missing a grant.
 */
#include "config/acl.h"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace harlume::config {
namespace {

using quarn::AclManifest;
using quarn::AclPermission;
using quarn::AclPermissionSet;

// One manifest in compact form: its commands (each gives an allow- and a deny- permission) and its default set.
struct ManifestSource {
    // The name the built manifest is stored under in authority.acl; the "opener" key also selects
    // the extra URL permission.
    std::string_view key;
    // Command names as pages call them, with underscores; build_manifest derives the dashed
    // permission identifiers from these.
    std::initializer_list<std::string_view> commands;
    // When false, the manifest's default_set is left as constructed and default_permissions is
    // ignored, as for the program's own "__app-acl__" entry.
    bool has_default_set;
    // Copied verbatim into the default set and never checked against the commands; the "core"
    // entry names other manifests' sets as key:set, and the opener entry names allow-default-urls,
    // which exists only because of the special case in build_access_authority.
    std::initializer_list<std::string_view> default_permissions;
};

// clang-format off
const ManifestSource MANIFESTS[] = {
    {"__app-acl__", {"desktop_notify", "desktop_unread"}, false, {}},
    {"autostart", {"disable", "enable", "is_enabled"}, true,
     {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core", {}, true,
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
      "identifier", "name", "quarn_version", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
     true,
     {"allow-version", "allow-name", "allow-quarn-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, true,
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, true,
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"},
     true,
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, true,
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, true, {"allow-close"}},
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
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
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
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, true,
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater", {"check", "download", "download_and_install", "install"}, true,
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}, true,
     {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
};
// clang-format on

// The program's own commands that pages may call, each granted by the same rules.
constexpr std::string_view GRANTED_COMMANDS[] = {"desktop_notify", "desktop_unread"};
// Compiled as a window glob; it is written with no wildcard characters, so it stands for the
// single window label main.
constexpr std::string_view MAIN_WINDOW = "main";

// For "is_enabled" this yields "allow-is-enabled" with allowed_commands {"is_enabled"} and
// "deny-is-enabled" with denied_commands {"is_enabled"}: only the identifier is dashed, while the
// command lists keep the underscore name.
[[nodiscard]] AclManifest build_manifest(const ManifestSource& source) {
    AclManifest manifest;
    for (const std::string_view command : source.commands) {
        std::string dashed(command);
        for (char& c : dashed) {
            if (c == '_') c = '-';
        }
        AclPermission allow;
        allow.identifier = "allow-" + dashed;
        allow.allowed_commands = {std::string(command)};
        AclPermission deny;
        deny.identifier = "deny-" + dashed;
        deny.denied_commands = {std::string(command)};
        // emplace leaves an existing key alone, so if two commands dashed to the same identifier,
        // the first one's permission would stay.
        manifest.permissions.emplace(allow.identifier, std::move(allow));
        manifest.permissions.emplace(deny.identifier, std::move(deny));
    }
    if (source.has_default_set) {
        AclPermissionSet set;
        set.identifier = "default";
        // The order of the source list is kept.
        for (const std::string_view permission : source.default_permissions) set.permissions.emplace_back(permission);
        manifest.default_set = std::move(set);
    }
    return manifest;
}

// Builds the permission behind opener's "allow-default-urls": no command list, only an allow scope
// of four JSON objects, each {"url": pattern}, covering mailto, tel, http and https addresses.
[[nodiscard]] AclPermission default_urls_permission() {
    AclPermission permission;
    permission.identifier = "allow-default-urls";
    std::vector<nlohmann::json> scope;
    for (const char* address : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        nlohmann::json entry = nlohmann::json::object();
        entry["url"] = address;
        scope.push_back(std::move(entry));
    }
    permission.allow_scope = std::move(scope);
    return permission;
}

// A compile error goes to quarn::fatal with the error's message rather than being returned, so
// callers receive a plain pattern instead of a Result.
[[nodiscard]] quarn::GlobPattern compile_window(std::string_view text) {
    auto pattern = quarn::GlobPattern::compile(text);
    if (!pattern) quarn::fatal("failed to compile access pattern", pattern.error().message);
    return std::move(*pattern);
}

// Same handling as compile_window, for the origin pattern of a remote rule.
[[nodiscard]] quarn::RemotePattern compile_remote(std::string_view text) {
    auto pattern = quarn::RemotePattern::compile(text);
    if (!pattern) quarn::fatal("failed to compile access pattern", pattern.error().message);
    return std::move(*pattern);
}

// Every rule compiles its own patterns, so no rule shares state with another.
[[nodiscard]] std::vector<quarn::ResolvedCommandRule> build_rules(const AclHosts& hosts) {
    // Rule order is the local rule first, then one per remote pattern in granted_remote_patterns
    // order, four rules in all; each carries the single main-window pattern.
    std::vector<quarn::ResolvedCommandRule> rules;
    quarn::ResolvedCommandRule local;
    local.origin = quarn::CommandOriginLocal{};
    local.window_patterns.push_back(compile_window(MAIN_WINDOW));
    rules.push_back(std::move(local));
    for (const std::string& text : granted_remote_patterns(hosts)) {
        quarn::ResolvedCommandRule remote;
        remote.origin = compile_remote(text);
        remote.window_patterns.push_back(compile_window(MAIN_WINDOW));
        rules.push_back(std::move(remote));
    }
    return rules;
}

}  // namespace

std::array<std::string, 3> granted_remote_patterns(const AclHosts& hosts) {
    return {
        "https://" + hosts.web_app_host + "/*",
        "https://" + hosts.apex_domain + "/*",
        "https://www." + hosts.apex_domain + "/*",
    };
}

quarn::AccessAuthority build_access_authority(const AclHosts& hosts) {
    quarn::AccessAuthority authority;
    for (const ManifestSource& source : MANIFESTS) {
        AclManifest manifest = build_manifest(source);
        // build_manifest gives opener only its command permissions; the permission its default set
        // names as "allow-default-urls" is added here.
        if (source.key == "opener") {
            AclPermission urls = default_urls_permission();
            manifest.permissions.emplace(urls.identifier, std::move(urls));
        }
        // Keyed by source.key; emplace would keep the first manifest if a key were repeated.
        authority.acl.emplace(std::string(source.key), std::move(manifest));
    }
    // build_rules runs once per command, so each command's rules own their compiled patterns.
    for (const std::string_view command : GRANTED_COMMANDS) {
        authority.allowed.emplace(std::string(command), build_rules(hosts));
    }
    authority.check_app_commands = true;
    return authority;
}

}  // namespace harlume::config
