// Notifications of the GTK backend (libnotify): one shown notification and the caller waiting for its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <future>

#include <libnotify/notify.h>

#include "glib_util.h"
#include "quarn/notification.h"

namespace quarn::gtk {

// The blocked caller of send_notification; settled once, on the main thread.
struct NotificationWaiter {
    std::promise<Result<NotificationResponse>> promise;
    bool settled = false;

    void settle(Result<NotificationResponse> outcome) {
        if (settled) return;
        settled = true;
        promise.set_value(std::move(outcome));
    }
};

// Kept alive until the notification is answered or closed.
class NotificationEntry {
public:
    NotificationEntry(GObjectPtr<NotifyNotification> notification, std::shared_ptr<NotificationWaiter> waiter,
                      std::function<void()> release);
    ~NotificationEntry();
    NotificationEntry(const NotificationEntry&) = delete;
    NotificationEntry& operator=(const NotificationEntry&) = delete;

    [[nodiscard]] NotifyNotification* notification() const { return notification_.get(); }
    [[nodiscard]] NotificationWaiter& waiter() const { return *waiter_; }

private:
    static void on_action(NotifyNotification* notification, char* action, gpointer data);
    static void on_closed(NotifyNotification* notification, gpointer data);
    void finish(NotificationResponse response);

    GObjectPtr<NotifyNotification> notification_;
    std::shared_ptr<NotificationWaiter> waiter_;
    std::function<void()> release_;
    SignalConnection closed_;
};

}  // namespace quarn::gtk
