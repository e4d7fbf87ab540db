// The commands the hosted page may call: a notification that opens a page of the app when clicked, and the unread
// count on the Dock badge.
#pragma once

#include <string>
#include <string_view>

#include "quarn/app.h"
#include "quarn/ipc.h"
#include "shell/notifications.h"

namespace harlume::shell {

inline constexpr std::string_view DESKTOP_NOTIFY_COMMAND = "desktop_notify";
inline constexpr std::string_view DESKTOP_UNREAD_COMMAND = "desktop_unread";
// Where a notification leads when the page names no path.
inline constexpr std::string_view DEFAULT_NOTIFY_PATH = "/dashboard/inbox";
// A click navigates only to paths that start with these bytes.
inline constexpr std::string_view DASHBOARD_PREFIX = "/dashboard";

// A page's notification: the path of the app that a click opens.
struct PageNotifyRequest : NotifyRequest {
    std::string path;
};

// The program's command handler; false for any command other than the two above (the framework answers those).
bool invoke_handler(const quarn::Invoke& invoke);

// The body of a page notification's thread: shows it, waits, and on a click posts open_path_on_click.
void notify_from_page(PageNotifyRequest request);

// Main thread: brings the main window forward and, for a path under "/dashboard", navigates it to that page of the
// web app.
void open_path_on_click(const quarn::AppHandle& app, const std::string& path);

}  // namespace harlume::shell
