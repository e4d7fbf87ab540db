#include "gtk_tray.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_inner.h"
#include "gtk_backend.h"

namespace quarn::gtk {
namespace {

[[nodiscard]] GtkWidget* new_item_widget(const detail::MenuItemSpec& spec) {
    switch (spec.kind) {
        case MenuItemKind::Check: {
            GtkWidget* item = gtk_check_menu_item_new_with_label(spec.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), spec.checked ? TRUE : FALSE);
            return item;
        }
        case MenuItemKind::Separator:
            return gtk_separator_menu_item_new();
        case MenuItemKind::Plain:
            break;
    }
    return gtk_menu_item_new_with_label(spec.text.c_str());
}

// A folder of this user's that no one else may enter, made when missing; false when the path is anything else.
[[nodiscard]] bool private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// "$XDG_RUNTIME_DIR/<identifier>/tray"; without a runtime folder, "/tmp/<identifier>-tray-<uid>", so that runs reuse
// one folder. Only when that path is taken by something not ours, a fresh folder of its own.
[[nodiscard]] Result<std::string> tray_folder(const std::string& identifier) {
    const std::string name = identifier.empty() ? "quarn" : identifier;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') {
        GCharPtr folder(g_build_filename(runtime, name.c_str(), "tray", nullptr));
        if (g_mkdir_with_parents(folder.get(), 0700) == 0) return std::string(folder.get());
    }
    const std::string fixed = "/tmp/" + name + "-tray-" + std::to_string(::getuid());
    if (private_folder(fixed)) return fixed;
    std::string pattern = "/tmp/" + name + "-tray-XXXXXX";
    if (g_mkdtemp(pattern.data()) == nullptr) return fail("no folder for the tray icon");
    return pattern;
}

}  // namespace

// --- menu items ---

GtkMenuItemBackend::GtkMenuItemBackend(const detail::MenuItemSpec& spec, std::function<void()> on_activate)
    : id_(spec.id), kind_(spec.kind), widget_(ref_object(new_item_widget(spec))), on_activate_(std::move(on_activate)) {
    gtk_widget_set_sensitive(widget_.get(), spec.enabled ? TRUE : FALSE);
    gtk_widget_show(widget_.get());
    if (kind_ != MenuItemKind::Separator) {
        activate_signal_ =
            SignalConnection(widget_.get(), g_signal_connect(widget_.get(), "activate", G_CALLBACK(on_item_activate), this));
    }
}

GtkMenuItemBackend::~GtkMenuItemBackend() { activate_signal_.disconnect(); }

void GtkMenuItemBackend::on_item_activate(GtkMenuItem* /*item*/, gpointer data) {
    auto* self = static_cast<GtkMenuItemBackend*>(data);
    // A check item has toggled itself already; the program's handler may set the mark it wants.
    const std::string id = self->id_;
    auto handler = self->on_activate_;
    auto listeners = self->listeners_;
    if (handler) guarded("menu item", handler);
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) guarded("menu listener", [&] { (*listener)(id); });
    }
}

Result<std::string> GtkMenuItemBackend::text() {
    if (kind_ == MenuItemKind::Separator) return std::string();
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget_.get()));
    return std::string(label != nullptr ? label : "");
}

Result<> GtkMenuItemBackend::set_text(const std::string& text) {
    if (kind_ == MenuItemKind::Separator) return fail("a separator has no text");
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), text.c_str());
    return {};
}

Result<> GtkMenuItemBackend::set_enabled(bool enabled) {
    gtk_widget_set_sensitive(widget_.get(), enabled ? TRUE : FALSE);
    return {};
}

Result<bool> GtkMenuItemBackend::is_checked() {
    if (kind_ != MenuItemKind::Check) return false;
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_.get())) != FALSE;
}

Result<> GtkMenuItemBackend::set_checked(bool checked) {
    if (kind_ != MenuItemKind::Check) return {};
    // gtk_check_menu_item_set_active emits "activate"; a change by the program is no user choice.
    activate_signal_.block();
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_.get()), checked ? TRUE : FALSE);
    activate_signal_.unblock();
    return {};
}

Result<std::unique_ptr<detail::MenuItemBackend>> GtkBackend::create_menu_item(const detail::MenuItemSpec& spec,
                                                                              std::function<void()> on_activate) {
    return std::make_unique<GtkMenuItemBackend>(spec, std::move(on_activate));
}

// --- menus ---

Result<std::unique_ptr<detail::MenuBackend>> GtkBackend::create_menu(const std::vector<MenuItem>& items) {
    std::vector<GtkWidget*> widgets;
    for (const auto& item : items) {
        auto* backend = item.inner() ? dynamic_cast<GtkMenuItemBackend*>(item.inner()->backend.get()) : nullptr;
        if (backend == nullptr) return fail("the menu item `" + item.id() + "` was not made by the GTK backend");
        if (gtk_widget_get_parent(backend->widget()) != nullptr) {
            return fail("the menu item `" + item.id() + "` is already in a menu");
        }
        widgets.push_back(backend->widget());
    }
    auto menu = ref_object(gtk_menu_new());
    for (GtkWidget* widget : widgets) gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
    gtk_widget_show(menu.get());
    return std::make_unique<GtkMenuBackend>(std::move(menu));
}

// --- tray ---

void TrayFiles::add(std::string file) {
    std::scoped_lock lock(mutex_);
    files_.push_back(std::move(file));
}

void TrayFiles::delete_file(const std::string& file) {
    std::scoped_lock lock(mutex_);
    if (std::erase(files_, file) == 0) return;
    g_remove(file.c_str());
    GCharPtr folder(g_path_get_dirname(file.c_str()));
    g_rmdir(folder.get());  // only when nothing else is left in it
}

void TrayFiles::delete_all() {
    std::vector<std::string> files;
    {
        std::scoped_lock lock(mutex_);
        files = files_;
    }
    for (const auto& file : files) delete_file(file);
}

namespace {
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
}  // namespace

GtkTrayBackend::GtkTrayBackend(IndicatorSpec spec, GObjectPtr<GtkWidget> menu, std::string icon_file,
                               std::shared_ptr<TrayFiles> files, std::shared_ptr<MenuListener> listener,
                               std::chrono::milliseconds register_wait, std::chrono::milliseconds longest_wait)
    : spec_(std::move(spec)),
      menu_(std::move(menu)),
      icon_file_(std::move(icon_file)),
      files_(std::move(files)),
      listener_(std::move(listener)),
      register_wait_(register_wait),
      longest_wait_(std::max(longest_wait, register_wait)),
      next_wait_(register_wait) {
    make_indicator();
    // Without a session bus the watch only reports the name missing, and the indicator stays as the library left it.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                              on_watcher_vanished, this, nullptr);
}

GtkTrayBackend::~GtkTrayBackend() {
    if (wait_source_ != 0) g_source_remove(wait_source_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    drop_indicator();
    if (!icon_file_.empty()) files_->delete_file(icon_file_);
}

void GtkTrayBackend::make_indicator() {
    indicator_.reset(app_indicator_new_with_path(spec_.id.c_str(), spec_.icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 spec_.icon_folder.empty() ? nullptr : spec_.icon_folder.c_str()));
    ++indicators_made_;
    registered_ = false;
    if (spec_.title) app_indicator_set_title(indicator_.get(), spec_.title->c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    connection_handler_ = g_signal_connect(indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                           G_CALLBACK(on_connection_changed), this);
}

void GtkTrayBackend::drop_indicator() {
    if (!indicator_) return;
    g_signal_handler_disconnect(indicator_.get(), connection_handler_);
    connection_handler_ = 0;
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    // An indicator that never made its proxy keeps a reference to itself for the proxy that never comes, so dropping
    // ours would not end it, and its item and menu would keep the object paths the next indicator needs. Disposing it
    // takes them off the bus and gives the menu back; a reply still on its way to it then finds it without a
    // connection and does nothing. Its dispose lets go of its menu server without forgetting it, and would let go of
    // it again when the last reference goes: so the server is taken from it first.
    g_object_set(indicator_.get(), "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(indicator_.get()));
    indicator_.reset();
}

void GtkTrayBackend::update_wait() {
    const bool waiting = watcher_present_ && !registered_;
    if (!waiting) {
        if (wait_source_ != 0) g_source_remove(wait_source_);
        wait_source_ = 0;
        if (registered_) next_wait_ = register_wait_;
        return;
    }
    if (wait_source_ != 0) return;
    wait_source_ = g_timeout_add(static_cast<guint>(next_wait_.count()), on_wait_over, this);
}

void GtkTrayBackend::on_connection_changed(AppIndicator* /*indicator*/, gboolean connected, gpointer data) {
    auto* self = static_cast<GtkTrayBackend*>(data);
    self->registered_ = connected != FALSE;
    self->update_wait();
}

void GtkTrayBackend::on_watcher_appeared(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                         const gchar* /*owner*/, gpointer data) {
    auto* self = static_cast<GtkTrayBackend*>(data);
    self->watcher_present_ = true;
    self->update_wait();
}

void GtkTrayBackend::on_watcher_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/, gpointer data) {
    auto* self = static_cast<GtkTrayBackend*>(data);
    self->watcher_present_ = false;
    self->update_wait();
}

gboolean GtkTrayBackend::on_wait_over(gpointer data) {
    auto* self = static_cast<GtkTrayBackend*>(data);
    self->wait_source_ = 0;
    if (self->watcher_present_ && !self->registered_) {
        self->drop_indicator();
        self->make_indicator();
        self->next_wait_ = std::min(self->next_wait_ * 2, self->longest_wait_);
    }
    self->update_wait();
    return G_SOURCE_REMOVE;
}

Result<std::unique_ptr<detail::TrayBackend>> GtkBackend::create_tray(const TrayIconBuilder::Spec& spec,
                                                                     detail::TrayCallbacks callbacks) {
    const std::string& identifier = context_->config.identifier;

    // The indicator names its icon; the pixels go to a PNG file in a folder of our own.
    std::string icon_folder;
    std::string icon_name;
    std::string icon_file;
    if (spec.icon) {
        auto pixbuf = make_pixbuf(*spec.icon);
        if (!pixbuf) return fail("the tray icon image is empty or shorter than its size");
        auto folder = tray_folder(identifier);
        if (!folder) return std::unexpected(folder.error());
        static unsigned serial = 0;
        icon_folder = *folder;
        icon_name = "tray-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        GCharPtr path(g_build_filename(icon_folder.c_str(), (icon_name + ".png").c_str(), nullptr));
        GError* raw_error = nullptr;
        if (gdk_pixbuf_save(pixbuf.get(), path.get(), "png", &raw_error, nullptr) == FALSE) {
            GErrorPtr error(raw_error);
            return fail("the tray icon could not be written: " + error_text(error.get(), "unknown error"));
        }
        icon_file = path.get();
        tray_files_->add(icon_file);
    }

    GObjectPtr<GtkWidget> menu;
    std::vector<GtkMenuItemBackend*> items;
    if (spec.menu && spec.menu->inner()) {
        auto* backend = dynamic_cast<GtkMenuBackend*>(spec.menu->inner()->backend.get());
        if (backend == nullptr) return fail("the tray menu was not made by the GTK backend");
        menu.reset(static_cast<GtkWidget*>(g_object_ref(backend->widget())));
        for (const auto& item : spec.menu->items()) {
            if (auto* item_backend = dynamic_cast<GtkMenuItemBackend*>(item.inner()->backend.get())) {
                items.push_back(item_backend);
            }
        }
    } else {
        // An indicator is shown only with a menu.
        menu = ref_object(gtk_menu_new());
    }

    IndicatorSpec indicator{
        .id = spec.id.empty() ? (identifier.empty() ? "quarn" : identifier) : spec.id,
        .icon_name = icon_name,
        .icon_folder = icon_folder,
        .title = spec.tooltip,
    };
    auto listener = std::make_shared<MenuListener>(
        [on_menu_event = std::move(callbacks.on_menu_event)](const std::string& id) {
            if (on_menu_event) on_menu_event(id);
        });
    for (auto* item : items) item->add_listener(listener);
    return std::make_unique<GtkTrayBackend>(std::move(indicator), std::move(menu), std::move(icon_file), tray_files_,
                                            std::move(listener));
}

}  // namespace quarn::gtk
