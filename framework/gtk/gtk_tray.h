// Menus and the tray icon of the GTK backend (libayatana-appindicator3: a StatusNotifierItem with a D-Bus menu).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "backend.h"
#include "glib_util.h"

namespace quarn::gtk {

using MenuListener = std::function<void(const std::string& item_id)>;

class GtkMenuItemBackend final : public detail::MenuItemBackend {
public:
    GtkMenuItemBackend(const detail::MenuItemSpec& spec, std::function<void()> on_activate);
    ~GtkMenuItemBackend() override;
    GtkMenuItemBackend(const GtkMenuItemBackend&) = delete;
    GtkMenuItemBackend& operator=(const GtkMenuItemBackend&) = delete;

    Result<std::string> text() override;
    Result<> set_text(const std::string& text) override;
    Result<> set_enabled(bool enabled) override;
    Result<bool> is_checked() override;
    Result<> set_checked(bool checked) override;

    [[nodiscard]] GtkWidget* widget() const { return widget_.get(); }
    // Also told of each activation while it lives (the tray that shows the item).
    void add_listener(std::weak_ptr<MenuListener> listener) { listeners_.push_back(std::move(listener)); }

private:
    static void on_item_activate(GtkMenuItem* item, gpointer data);

    std::string id_;
    MenuItemKind kind_;
    GObjectPtr<GtkWidget> widget_;
    std::function<void()> on_activate_;
    std::vector<std::weak_ptr<MenuListener>> listeners_;
    SignalConnection activate_signal_;
};

class GtkMenuBackend final : public detail::MenuBackend {
public:
    explicit GtkMenuBackend(GObjectPtr<GtkWidget> menu) : menu_(std::move(menu)) {}
    [[nodiscard]] GtkWidget* widget() const { return menu_.get(); }

private:
    GObjectPtr<GtkWidget> menu_;
};

// The tray icon files this process has written. Each goes with its tray; those left go when the application ends
// (GtkBackend::quit), since the process then ends without running destructors. A folder goes with its last file.
class TrayFiles {
public:
    void add(std::string file);
    void delete_file(const std::string& file);
    void delete_all();

private:
    std::mutex mutex_;
    std::vector<std::string> files_;
};

// How long an indicator may take to register with a StatusNotifierWatcher that is on the bus before it is made anew;
// each further attempt waits twice as long as the one before, up to the longest wait.
inline constexpr std::chrono::milliseconds kTrayRegisterWait{5000};
inline constexpr std::chrono::milliseconds kTrayRegisterLongestWait{320000};

// What an indicator is made from, kept to make it anew.
struct IndicatorSpec {
    std::string id;
    std::string icon_name;
    std::string icon_folder;  // "" for none
    std::optional<std::string> title;
};

// The tray icon: one indicator (a StatusNotifierItem) that registers with the desktop's StatusNotifierWatcher.
//
// libayatana-appindicator3 asks for its session bus connection and starts watching the watcher's name at the same
// time, and makes its proxy to the watcher with the connection it has when the name appears. When the name appears
// first (the connection's answer comes late, as on a busy machine), it has none: the proxy is never made and the
// indicator never registers, not even once the connection is there. So while a watcher is on the bus, an indicator
// that has not registered within the wait is dropped and made anew.
class GtkTrayBackend final : public detail::TrayBackend {
public:
    GtkTrayBackend(IndicatorSpec spec, GObjectPtr<GtkWidget> menu, std::string icon_file,
                   std::shared_ptr<TrayFiles> files, std::shared_ptr<MenuListener> listener,
                   std::chrono::milliseconds register_wait = kTrayRegisterWait,
                   std::chrono::milliseconds longest_wait = kTrayRegisterLongestWait);
    ~GtkTrayBackend() override;
    GtkTrayBackend(const GtkTrayBackend&) = delete;
    GtkTrayBackend& operator=(const GtkTrayBackend&) = delete;

    // The PNG the indicator names ("" without an icon).
    [[nodiscard]] const std::string& icon_file() const { return icon_file_; }
    // How many indicators were made so far (1 unless one had to be made anew).
    [[nodiscard]] int indicators_made() const { return indicators_made_; }

private:
    void make_indicator();
    void drop_indicator();
    // Arms the wait for registration when a watcher is there and the indicator is not registered; else disarms it.
    void update_wait();
    static void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer data);
    static void on_watcher_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data);
    static void on_watcher_vanished(GDBusConnection* connection, const gchar* name, gpointer data);
    static gboolean on_wait_over(gpointer data);

    IndicatorSpec spec_;
    GObjectPtr<GtkWidget> menu_;
    std::string icon_file_;
    std::shared_ptr<TrayFiles> files_;
    std::shared_ptr<MenuListener> listener_;
    std::chrono::milliseconds register_wait_;
    std::chrono::milliseconds longest_wait_;
    std::chrono::milliseconds next_wait_;

    GObjectPtr<AppIndicator> indicator_;
    gulong connection_handler_ = 0;
    bool registered_ = false;
    int indicators_made_ = 0;
    guint watch_ = 0;
    bool watcher_present_ = false;
    guint wait_source_ = 0;
};

}  // namespace quarn::gtk
