// Menus and the tray icon of the GTK backend (libayatana-appindicator3: a StatusNotifierItem with a D-Bus menu).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

class GtkTrayBackend final : public detail::TrayBackend {
public:
    GtkTrayBackend(GObjectPtr<AppIndicator> indicator, GObjectPtr<GtkWidget> menu, std::string icon_file,
                   std::shared_ptr<TrayFiles> files, std::shared_ptr<MenuListener> listener);
    ~GtkTrayBackend() override;
    GtkTrayBackend(const GtkTrayBackend&) = delete;
    GtkTrayBackend& operator=(const GtkTrayBackend&) = delete;

    // The PNG the indicator names ("" without an icon).
    [[nodiscard]] const std::string& icon_file() const { return icon_file_; }

private:
    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkWidget> menu_;
    std::string icon_file_;
    std::shared_ptr<TrayFiles> files_;
    std::shared_ptr<MenuListener> listener_;
};

}  // namespace quarn::gtk
