/*
 * Dispatches the hosted page's two commands and carries out each of them. desktop_notify reads its
 * arguments, starts a thread that runs notify_from_page, nudges the window, and resolves at once
 * without waiting for the user. desktop_unread sets or clears the badge. A click on the
 * notification later runs open_path_on_click on the main thread, which shows the main window and
 * navigates it only for dashboard paths.
 */
#include "shell/page_commands.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/url/url.h"
#include "config/product.h"
#include "quarn/window.h"
#include "shell/main_window.h"

namespace harlume::shell {
namespace {

void reject_with(const quarn::Invoke& invoke, const quarn::Error& error) { invoke.reject(nlohmann::json(error.message)); }

void desktop_notify(const quarn::Invoke& invoke) {
    const quarn::AppHandle& app = invoke.app();
    const auto window = invoke.window();
    // Each argument is checked in turn, and the first failure rejects the call with that error's
    // message, so no notification is shown.
    if (!window) return reject_with(invoke, window.error());
    auto title = invoke.string_arg("title");
    if (!title) return reject_with(invoke, title.error());
    auto body = invoke.string_arg("body");
    if (!body) return reject_with(invoke, body.error());
    auto path = invoke.optional_string_arg("path");
    if (!path) return reject_with(invoke, path.error());

    PageNotifyRequest request{{app, std::move(*title), std::move(*body)},
                              std::move(*path).value_or(std::string(DEFAULT_NOTIFY_PATH))};
    spawn_detached([request = std::move(request)]() mutable { notify_from_page(std::move(request)); });

    // A window the user is looking at needs no nudge; when focus cannot be told, nudge.
    const auto focused = window->is_focused();
    if (!focused || !*focused) (void)window->request_user_attention(quarn::UserAttention::Informational);
    invoke.resolve(nullptr);
}

void desktop_unread(const quarn::Invoke& invoke) {
    const auto window = invoke.window();
    if (!window) return reject_with(invoke, window.error());
    const auto count = invoke.u32_arg("count");
    if (!count) return reject_with(invoke, count.error());
    (void)window->set_badge_count(*count == 0 ? std::nullopt : std::optional<std::int64_t>(*count));
    invoke.resolve(nullptr);
}

}  // namespace

bool invoke_handler(const quarn::Invoke& invoke) {
    const std::string& command = invoke.command();
    if (command == DESKTOP_NOTIFY_COMMAND) {
        desktop_notify(invoke);
        return true;
    }
    if (command == DESKTOP_UNREAD_COMMAND) {
        desktop_unread(invoke);
        return true;
    }
    return false;
}

void notify_from_page(PageNotifyRequest request) {
    const NotificationClickAction open_path = [path = std::move(request.path)](const quarn::AppHandle& app) {
        open_path_on_click(app, path);
    };
    run_notification(request, open_path);
}

void open_path_on_click(const quarn::AppHandle& app, const std::string& path) {
    show_main_window(app);
    if (!path.starts_with(DASHBOARD_PREFIX)) return;
    const auto window = app.get_webview_window(MAIN_WINDOW_LABEL);
    // The path is appended to the configured base URL as text. If the address does not parse or
    // the main window is missing, the window stays shown but is not navigated.
    const auto address = url::Url::parse(config::product().app_base_url + path);
    if (window && address) (void)window->navigate(*address);
}

}  // namespace harlume::shell
