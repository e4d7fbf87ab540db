// The GTK 3 + WebKitGTK 4.1 backend: event loop, windows with their web views, the asset scheme, menus and the
// tray (libayatana-appindicator3), notifications (libnotify) and the dock badge (Unity LauncherEntry).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "backend.h"
#include "glib_util.h"

namespace quarn::gtk {

class PopupWindow;
class NotificationEntry;
class TrayFiles;
struct NotificationWaiter;
class WebviewHost;

// Straight RGBA pixels as a pixbuf; null when the image is empty or short.
[[nodiscard]] GObjectPtr<GdkPixbuf> make_pixbuf(const Image& image);

class GtkBackend final : public detail::Backend {
public:
    GtkBackend();
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    Result<> init(const Context& context) override;
    void on_system_quit(std::function<void()> on_quit) override;
    void run(const std::function<void()>& ready) override;
    void quit() override;
    bool post(std::function<void()> task) override;
    [[noreturn]] void restart_process(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) override;
    [[noreturn]] void wait_for_restart() override;

    Result<std::unique_ptr<detail::WindowBackend>> create_window(const WebviewWindowBuilder::Spec& spec,
                                                                 detail::WindowCallbacks callbacks) override;
    Result<std::unique_ptr<detail::MenuItemBackend>> create_menu_item(const detail::MenuItemSpec& spec,
                                                                      std::function<void()> on_activate) override;
    Result<std::unique_ptr<detail::MenuBackend>> create_menu(const std::vector<MenuItem>& items) override;
    Result<std::unique_ptr<detail::TrayBackend>> create_tray(const TrayIconBuilder::Spec& spec,
                                                             detail::TrayCallbacks callbacks) override;

    Result<> set_notification_identity(std::string_view identifier) override;
    Result<NotificationResponse> send_notification(const NotificationOptions& options) override;

    Result<> open_url(std::string_view address) override;

    // For the windows, pop-ups and tray.
    [[nodiscard]] WebKitWebContext* web_context() const { return web_context_.get(); }
    [[nodiscard]] GdkPixbuf* window_icon() const { return window_icon_.get(); }
    [[nodiscard]] const Context& context() const { return *context_; }
    // Opens an allowed pop-up related to `opener`; its web view goes back to WebKit's "create" signal.
    [[nodiscard]] GtkWidget* open_popup(WebviewHost& opener);
    // The invoke key that the web processes add to every page command (the page never sees it).
    void use_invoke_key(const std::string& key);
    // The dock badge of the application (one per application on Linux).
    Result<> set_badge(std::optional<std::int64_t> count);

private:
    static gboolean dispatch_queue(gpointer data);
    static gboolean on_unix_signal(gpointer data);
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
    void run_queued_tasks();
    // Lets posted tasks run again. run() holds them until its ready callback (the application's setup) has
    // returned, so that a task posted while the application was being built finds what the setup makes.
    void start_dispatch();
    void close_popup(std::uint64_t id);
    void show_notification(const std::shared_ptr<NotificationWaiter>& waiter, const NotificationOptions& options);
    void release_notification(std::uint64_t id);
    void answer_pending_notifications();
    [[nodiscard]] Result<> ensure_notify_init();
    [[nodiscard]] bool server_reads_body_markup();

    const Context* context_ = nullptr;
    GObjectPtr<WebKitWebContext> web_context_;
    std::optional<std::string> invoke_key_;
    GObjectPtr<GdkPixbuf> window_icon_;
    GMainLoop* loop_ = nullptr;
    bool quit_requested_ = false;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    guint dispatch_source_ = 0;
    bool accepting_ = true;
    bool dispatching_ = true;  // false from the start of run() until its ready callback has returned

    std::function<void()> on_quit_;
    std::vector<guint> signal_sources_;

    std::map<std::uint64_t, std::unique_ptr<PopupWindow>> popups_;
    std::uint64_t popup_count_ = 0;

    std::mutex identity_mutex_;
    // The bundle identifier given to set_notification_identity: the "desktop-entry" of every notification.
    std::optional<std::string> desktop_entry_;
    std::optional<bool> body_markup_;  // the server's answer, asked once
    std::map<std::uint64_t, std::unique_ptr<NotificationEntry>> notifications_;
    std::uint64_t notification_count_ = 0;

    GObjectPtr<GDBusConnection> session_bus_;
    std::shared_ptr<TrayFiles> tray_files_;

    // Deferred clean-ups check it before they touch the backend.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace quarn::gtk
