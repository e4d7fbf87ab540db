/*
 * Builds the tray menu and icon and routes their events. build_tray_menu creates the items and
 * returns the menu together with the update and autostart items, which change later.
 * store_update_item puts the update item into the update state, where the update check relabels
 * it. build_tray_icon attaches the menu and wires menu choices to on_tray_menu_event and icon
 * events to on_tray_icon_event. That function dispatches by id to showing the window, toggling
 * start at login, installing or checking for updates, or exiting.
 */
#include "shell/tray.h"

#include <mutex>
#include <string>
#include <vector>

#include "quarn/facilities/autostart.h"
#include "shell/main_window.h"
#include "updates/updates.h"

namespace harlume::shell {
namespace {

using quarn::autostart::AutoLaunchManager;

std::string version_text(const quarn::AppHandle& app) {
    std::string text(FMT_TRAY_VERSION);
    // The version replaces the first "{}"; for example, version 1.4.2 gives "Harlume 1.4.2".
    text.replace(text.find("{}"), 2, app.package_info().version.to_string());
    return text;
}

// Each label asks for the language at the moment its item is built.
quarn::Result<quarn::MenuItem> plain_item(const quarn::AppHandle& app, std::string_view id, const LocalizedText& text) {
    return quarn::MenuItem::create(app, std::string(id), std::string(text.get()), true);
}

}  // namespace

quarn::Result<TrayMenu> build_tray_menu(const quarn::AppHandle& app) {
    // The version line is created disabled (false), so it shows as a label rather than a choice.
    auto version = quarn::MenuItem::create(app, std::string(TRAY_ITEM_VERSION), version_text(app), false);
    if (!version) return std::unexpected(version.error());
    auto open = plain_item(app, TRAY_ITEM_OPEN, TEXT_TRAY_OPEN);
    if (!open) return std::unexpected(open.error());
    // A start-at-login state that cannot be read shows as off.
    const bool autostart_on = app.state<AutoLaunchManager>().is_enabled().value_or(false);
    auto autostart = quarn::MenuItem::create_check(app, std::string(TRAY_ITEM_AUTOSTART),
                                                   std::string(TEXT_TRAY_AUTOSTART.get()), true, autostart_on);
    if (!autostart) return std::unexpected(autostart.error());
    auto update = plain_item(app, TRAY_ITEM_UPDATE, TEXT_TRAY_UPDATE);
    if (!update) return std::unexpected(update.error());
    auto quit = plain_item(app, TRAY_ITEM_QUIT, TEXT_TRAY_QUIT);
    if (!quit) return std::unexpected(quit.error());
    auto separator = quarn::MenuItem::separator(app);
    if (!separator) return std::unexpected(separator.error());

    // The menu order is version, separator, then the four choices. The update and autostart items
    // are also returned in TrayMenu so their text and check mark can change after the menu is
    // built.
    auto menu = quarn::Menu::create(app, {*version, *separator, *open, *autostart, *update, *quit});
    if (!menu) return std::unexpected(menu.error());
    return TrayMenu{std::move(*menu), std::move(*update), std::move(*autostart)};
}

void store_update_item(const quarn::AppHandle& app, const TrayMenu& menu) {
    auto& slot = app.state<updates::Updates>().menu_item;
    // This is the same lock offer_in_tray takes before it relabels the item.
    std::scoped_lock lock(slot.lock);
    slot.value = menu.update_item;
}

quarn::Result<> build_tray_icon(const quarn::AppHandle& app, const TrayMenu& menu) {
    const auto& icon = app.default_window_icon();
    // A missing default icon is treated as fatal rather than returned as an error.
    if (!icon) quarn::fatal("failed to get default window icon");
    return quarn::TrayIconBuilder(std::string(TRAY_ID))
        .icon(*icon)
        .icon_as_template(false)
        .tooltip(std::string(TRAY_TOOLTIP))
        .menu(menu.menu)
        .show_menu_on_left_click(true)
        .on_menu_event([autostart_item = menu.autostart_item](const quarn::AppHandle& handle,
                                                              const quarn::MenuEvent& event) {
            on_tray_menu_event(handle, autostart_item, event);
        })
        .on_tray_icon_event(on_tray_icon_event)
        .build(app);
}

void on_tray_menu_event(const quarn::AppHandle& app, const quarn::MenuItem& autostart_item,
                        const quarn::MenuEvent& event) {
    if (event.id == TRAY_ITEM_AUTOSTART) {
        toggle_autostart(app, autostart_item);
    } else if (event.id == TRAY_ITEM_UPDATE) {
        on_update_item(app);
    } else if (event.id == TRAY_ITEM_OPEN) {
        show_main_window(app);
    } else if (event.id == TRAY_ITEM_QUIT) {
        app.exit(0);
    }
}

void toggle_autostart(const quarn::AppHandle& app, const quarn::MenuItem& autostart_item) {
    const auto& manager = app.state<AutoLaunchManager>();
    // A state that cannot be read is treated as off, so the choice turns start at login on.
    const auto enabled = manager.is_enabled();
    // The target is worked out like this: a read error gives true, false gives true, and true
    // gives false. If the state cannot be read back afterwards, the mark shows the target.
    const bool target = !(enabled && *enabled);
    if (target) {
        (void)manager.enable();
    } else {
        (void)manager.disable();
    }
    // The desktop menu may have flipped the mark already; what the system now says wins over what was asked for.
    (void)autostart_item.set_checked(manager.is_enabled().value_or(target));
}

void on_update_item(const quarn::AppHandle& app) {
    // An update that installs restarts the program here; otherwise (none pending, or a failed install) look again.
    updates::install_pending_update(app);
    updates::spawn_update_check_task(app);
}

void on_tray_icon_event(const quarn::AppHandle& app, const quarn::TrayIconEvent& event) {
    const auto* click = std::get_if<quarn::TrayIconClick>(&event);
    // Only the release of the left button counts, so one click shows the window once rather than
    // on both press and release.
    if (click && click->button == quarn::MouseButton::Left && click->button_state == quarn::MouseButtonState::Up) {
        show_main_window(app);
    }
}

}  // namespace harlume::shell
