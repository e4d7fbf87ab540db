/*
 * Shows desktop notifications through libnotify for callers that block on other threads.
 * send_notification posts show_notification to the main loop and then waits on the waiter's
 * future. show_notification starts libnotify once, escapes the body when the server reads markup,
 * adds the desktop-entry and sound hints, and keeps a NotificationEntry in notifications_ under a
 * new id. The entry settles the waiter on a click or a close, then defers its own release to the
 * main loop, and answer_pending_notifications answers whatever is still held. A waiter settles
 * only once, so any later answer is ignored.
 */
#include "gtk_notify.h"

#include "gtk_backend.h"

namespace quarn::gtk {

NotificationEntry::NotificationEntry(GObjectPtr<NotifyNotification> notification,
                                     std::shared_ptr<NotificationWaiter> waiter, std::function<void()> release)
    : notification_(std::move(notification)), waiter_(std::move(waiter)), release_(std::move(release)) {
    NotifyNotification* shown = notification_.get();
    // "default" is the click on the notification itself; the label shows only where a server draws it as a button.
    notify_notification_add_action(shown, "default", "Open", on_action, this, nullptr);
    // Kept so the destructor can disconnect it, since the handler gets this entry as its data.
    closed_ = SignalConnection(shown, g_signal_connect(shown, "closed", G_CALLBACK(on_closed), this));
}

NotificationEntry::~NotificationEntry() {
    closed_.disconnect();
    // Both callbacks carry a raw pointer to this entry, so they are cut off before the entry is
    // freed.
    notify_notification_clear_actions(notification_.get());
}

void NotificationEntry::on_action(NotifyNotification* /*notification*/, char* action, gpointer data) {
    auto* self = static_cast<NotificationEntry*>(data);
    // Any other action name leaves the waiter pending until the notification closes.
    if (g_strcmp0(action, "default") == 0) self->finish(NotificationResponse::Click);
}

void NotificationEntry::on_closed(NotifyNotification* /*notification*/, gpointer data) {
    static_cast<NotificationEntry*>(data)->finish(NotificationResponse::None);
}

void NotificationEntry::finish(NotificationResponse response) {
    waiter_->settle(response);
    // libnotify still uses the notification after this callback returns: release it later.
    auto release = release_;
    if (release) defer_to_main(std::move(release));
}

// Notifications go out under the product's name; the desktop entry (set_notification_identity) names the
// application to the server.
Result<> GtkBackend::ensure_notify_init() {
    std::scoped_lock lock(identity_mutex_);
    if (notify_is_initted() != FALSE) return {};
    const Config& config = context_->config;
    // Falls back from the product name to the identifier, then to "quarn" when both are empty.
    const std::string& name = !config.product_name.empty() ? config.product_name : config.identifier;
    if (notify_init(name.empty() ? "quarn" : name.c_str()) == FALSE) {
        return fail("the notification service could not be initialized");
    }
    return {};
}

Result<> GtkBackend::set_notification_identity(std::string_view identifier) {
    std::scoped_lock lock(identity_mutex_);
    // A second call fails even when it passes the same identifier.
    if (desktop_entry_) return fail("the notification identity is already set");
    desktop_entry_ = std::string(identifier);
    return {};
}

Result<NotificationResponse> GtkBackend::send_notification(const NotificationOptions& options) {
    // Here it would block the very loop that must show the notification and settle the future.
    if (on_main_thread()) return fail("a notification is not awaited on the main thread");
    auto waiter = std::make_shared<NotificationWaiter>();
    auto answer = waiter->promise.get_future();
    if (!post([this, waiter, options] { show_notification(waiter, options); })) {
        return fail("the event loop has ended");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail("the notification was dropped when the event loop ended");
    }
}

bool GtkBackend::server_reads_body_markup() {
    if (body_markup_) return *body_markup_;
    GList* capabilities = notify_get_server_caps();
    // g_strcmp0 returns 0 on equal strings, which is the match that g_list_find_custom looks for.
    const bool markup = g_list_find_custom(capabilities, "body-markup", [](gconstpointer entry, gconstpointer wanted) {
                            return g_strcmp0(static_cast<const char*>(entry), static_cast<const char*>(wanted));
                        }) != nullptr;
    // No answer (no server yet) is not remembered.
    if (capabilities != nullptr) body_markup_ = markup;
    g_list_free_full(capabilities, g_free);
    return markup;
}

void GtkBackend::show_notification(const std::shared_ptr<NotificationWaiter>& waiter,
                                   const NotificationOptions& options) {
    if (auto ready = ensure_notify_init(); !ready) {
        waiter->settle(std::unexpected(ready.error()));
        return;
    }
    // Such a server reads the body as markup: "a & b" would not show, and a page could add links or images.
    GCharPtr body(server_reads_body_markup() ? g_markup_escape_text(options.message.c_str(), -1)
                                             : g_strdup(options.message.c_str()));
    GObjectPtr<NotifyNotification> notification(
        notify_notification_new(options.title.c_str(), body.get(), nullptr));
    if (!notification) {
        waiter->settle(fail("the notification could not be created"));
        return;
    }
    {
        std::scoped_lock lock(identity_mutex_);
        // An empty identity adds no hint at all.
        if (desktop_entry_ && !desktop_entry_->empty()) {
            notify_notification_set_hint(notification.get(), "desktop-entry",
                                         g_variant_new_string(desktop_entry_->c_str()));
        }
    }
    if (options.default_sound) {
        notify_notification_set_hint(notification.get(), "sound-name", g_variant_new_string("message-new-instant"));
    }
    const std::uint64_t id = ++notification_count_;
    std::weak_ptr<int> alive = lifetime_;
    // The release runs deferred, possibly after the backend is gone; the weak lifetime_ turns it
    // into a no-op then.
    auto entry = std::make_unique<NotificationEntry>(std::move(notification), waiter, [this, alive, id] {
        if (alive.lock()) release_notification(id);
    });
    NotifyNotification* shown = entry->notification();
    notifications_.emplace(id, std::move(entry));

    GError* raw_error = nullptr;
    if (notify_notification_show(shown, &raw_error) == FALSE) {
        GErrorPtr error(raw_error);
        waiter->settle(fail("the notification could not be shown: " + error_text(error.get(), "unknown error")));
        // The waiter is already settled, so destroying the entry only drops the notification and
        // its signals.
        notifications_.erase(id);
        return;
    }
    // The caller gets None at once; the entry stays held until the notification closes, and that
    // later answer is ignored.
    if (!options.wait_for_click) waiter->settle(NotificationResponse::None);
}

void GtkBackend::release_notification(std::uint64_t id) { notifications_.erase(id); }

void GtkBackend::answer_pending_notifications() {
    // Moved out so notifications_ is already empty while the entries are settled and destroyed; a
    // waiter settled earlier keeps its first answer.
    auto pending = std::move(notifications_);
    for (auto& [id, entry] : pending) entry->waiter().settle(NotificationResponse::None);
    pending.clear();
}

}  // namespace quarn::gtk
