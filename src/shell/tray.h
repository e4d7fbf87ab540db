// The tray icon and its menu: show the window, start at login, check for updates, quit.
#pragma once

#include <string_view>

#include "quarn/app.h"
#include "quarn/tray.h"
#include "shell/language.h"

namespace harlume::shell {

inline constexpr std::string_view TRAY_ID = "main";
inline constexpr std::string_view TRAY_TOOLTIP = "Harlume";

inline constexpr std::string_view TRAY_ITEM_VERSION = "version";
inline constexpr std::string_view TRAY_ITEM_OPEN = "open";
inline constexpr std::string_view TRAY_ITEM_AUTOSTART = "autostart";
inline constexpr std::string_view TRAY_ITEM_UPDATE = "update";
inline constexpr std::string_view TRAY_ITEM_QUIT = "quit";

// The package version takes the place of "{}"; the same in every language.
inline constexpr std::string_view FMT_TRAY_VERSION = "Harlume {}";

inline constexpr LocalizedText TEXT_TRAY_OPEN{{"Harlume openen", "Harlume öffnen", "Open Harlume"}};
inline constexpr LocalizedText TEXT_TRAY_AUTOSTART{{"Openen bij inloggen", "Beim Anmelden öffnen", "Open at login"}};
inline constexpr LocalizedText TEXT_TRAY_UPDATE{{"Zoeken naar updates", "Nach Updates suchen", "Check for updates"}};
inline constexpr LocalizedText TEXT_TRAY_QUIT{{"Afsluiten", "Beenden", "Quit"}};

// The tray menu and the items the program changes later.
struct TrayMenu {
    quarn::Menu menu;
    quarn::MenuItem update_item;
    quarn::MenuItem autostart_item;
};

// Builds the items and the menu on the main thread. "autostart" carries the start-at-login state read now.
[[nodiscard]] quarn::Result<TrayMenu> build_tray_menu(const quarn::AppHandle& app);

// Hands a clone of the "update" item to the update policy's state, which was empty until now.
void store_update_item(const quarn::AppHandle& app, const TrayMenu& menu);

// Builds the tray icon with the menu and registers it with the application, which keeps it.
[[nodiscard]] quarn::Result<> build_tray_icon(const quarn::AppHandle& app, const TrayMenu& menu);

// A choice in the tray menu, by exact id; unknown ids do nothing.
void on_tray_menu_event(const quarn::AppHandle& app, const quarn::MenuItem& autostart_item,
                        const quarn::MenuEvent& event);

// Flips start at login and sets the check mark to the state read back afterwards.
void toggle_autostart(const quarn::AppHandle& app, const quarn::MenuItem& autostart_item);

// "Check for updates" (or "Update to {} (restart)"): installs the pending update and restarts; when none is pending
// or the install fails, starts a manual check.
void on_update_item(const quarn::AppHandle& app);

// A release of the left button on the icon shows the main window; every other icon event does nothing.
void on_tray_icon_event(const quarn::AppHandle& app, const quarn::TrayIconEvent& event);

}  // namespace harlume::shell
