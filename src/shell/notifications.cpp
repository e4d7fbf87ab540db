/*
 * Shows a notification on a detached thread, blocks that thread until the user responds, and
 * passes a click to the main thread as a call that takes the application handle.
 * spawn_notification moves the request and the action into the thread. The thread runs
 * run_notification, which builds the fixed option set and waits for the response.
 */
#include "shell/notifications.h"

#include <utility>

namespace harlume::shell {

quarn::NotificationOptions notification_options(std::string title, std::string body) {
    return quarn::NotificationOptions{
        .title = std::move(title),
        .subtitle = std::nullopt,
        .message = std::move(body),
        .action_button = std::nullopt,
        .close_button = std::nullopt,
        .default_sound = true,
        .asynchronous = false,
        .wait_for_click = true,
    };
}

void run_notification(const NotifyRequest& request, const NotificationClickAction& on_click) {
    const auto response = quarn::send_notification(request.app, notification_options(request.title, request.body));
    if (!response || *response != quarn::NotificationResponse::Click) return;
    // The loop may have ended meanwhile; then the click has nowhere to go.
    (void)request.app.run_on_main_thread([app = request.app, on_click] { on_click(app); });
}

void spawn_notification(NotifyRequest request, NotificationClickAction on_click) {
    // The thread owns the moved request and action, so it does not depend on the caller's
    // arguments staying alive after spawn_notification returns.
    spawn_detached([request = std::move(request), on_click = std::move(on_click)] { run_notification(request, on_click); });
}

}  // namespace harlume::shell
