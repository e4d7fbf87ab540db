// The notification centre: shows a title and a message and reports the user's response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarn/error.h"

namespace quarn {

class AppHandle;

enum class NotificationResponse { None, ActionButton, CloseButton, Click, Reply };

struct NotificationOptions {
    std::string title;
    std::optional<std::string> subtitle;
    std::string message;
    std::optional<std::string> action_button;
    std::optional<std::string> close_button;
    bool default_sound = true;
    bool asynchronous = false;
    // The call returns only when the user has responded.
    bool wait_for_click = true;
};

// Presents this application's notifications under `bundle_identifier`; fails when an identity is already set.
Result<> set_notification_identity(const AppHandle& app, std::string_view bundle_identifier);

// Shows a notification and, with `wait_for_click`, blocks until the user responds. Not on the main thread.
[[nodiscard]] Result<NotificationResponse> send_notification(const AppHandle& app, const NotificationOptions& options);

}  // namespace quarn
