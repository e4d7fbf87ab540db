// The program's notifications: one option set, and one thread pattern that shows a notification, waits for the
// user and, on a click, runs an action on the main thread.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "quarn/app.h"
#include "quarn/error.h"
#include "quarn/notification.h"

namespace harlume::shell {

// What a notification thread owns: a clone of the application handle and its own copies of the texts.
struct NotifyRequest {
    quarn::AppHandle app;
    std::string title;
    std::string body;
};

// Runs on the main thread after the user clicked the notification.
using NotificationClickAction = std::function<void(const quarn::AppHandle&)>;

// The option set of every notification the program shows: the title and the message, no subtitle, no buttons, the
// default sound, and a call that returns only once the user has responded.
[[nodiscard]] quarn::NotificationOptions notification_options(std::string title, std::string body);

// Starts a detached thread with the default stack that runs `body`; a thread that cannot be started is fatal.
template <class Body>
void spawn_detached(Body body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        quarn::fatal("failed to spawn thread", e.what());
    }
}

// The body of a notification thread: shows the notification, waits for the user without a time limit and, when the
// response is a click, posts `on_click` to the main thread. Any other response, or an error, does nothing.
void run_notification(const NotifyRequest& request, const NotificationClickAction& on_click);

// Shows the notification on a detached thread of its own (run_notification); returns at once.
void spawn_notification(NotifyRequest request, NotificationClickAction on_click);

}  // namespace harlume::shell
