/*
 * Builds tray menu items, menus and tray icons on the main thread and routes their events back to
 * application handlers. A menu item's backend callback fans the chosen id out to the on_menu_event
 * handler of every registered tray. Reads and changes of an item from any thread go through
 * query_on_main and hold only a weak reference to the application, so once it has ended they
 * return an error. TrayIconBuilder collects a spec, and build creates the backend tray and
 * registers it by id in the app's tray map, which is where menu dispatch finds the handlers.
 */
#include "app_inner.h"

namespace quarn {
namespace {

using detail::MenuItemBackend;
using detail::MenuItemInner;

// Delivers a menu choice to every tray's menu handler, on the main thread.
void dispatch_menu_event(const std::weak_ptr<detail::AppInner>& weak_app, const std::string& id) {
    // A choice that arrives after the application has ended is dropped.
    auto app = weak_app.lock();
    if (!app) return;
    // Handlers are copied under trays_mutex and called after it is released, so no handler runs
    // while the lock is held.
    std::vector<MenuEventHandler> handlers;
    {
        std::scoped_lock lock(app->trays_mutex);
        for (auto& [tray_id, tray] : app->trays) {
            if (tray->spec.on_menu_event) handlers.push_back(tray->spec.on_menu_event);
        }
    }
    auto handle = app->handle();
    // Each tray's handler gets the same event, whichever menu holds the item.
    for (auto& handler : handlers) handler(handle, MenuEvent{id});
}

Result<MenuItem> create_item(const AppHandle& app, detail::MenuItemSpec spec) {
    auto inner = app.inner();
    if (!inner->on_main_thread()) return fail("menu items are built on the main thread");
    auto item = std::make_shared<MenuItemInner>();
    item->app = inner;
    item->id = spec.id;
    item->kind = spec.kind;
    std::weak_ptr<detail::AppInner> weak_app = inner;
    // The callback captures the id by value and only a weak pointer to the application, so it
    // holds no ownership of the app.
    auto created = inner->backend->create_menu_item(spec, [weak_app, id = spec.id] { dispatch_menu_event(weak_app, id); });
    if (!created) return std::unexpected(created.error());
    item->backend = std::move(*created);
    return MenuItem(item);
}

// Runs query against the item's backend on the main thread through query_on_main and returns its
// result; the task holds its own reference to item.
template <class T>
Result<T> ask(const std::shared_ptr<MenuItemInner>& item, std::function<Result<T>(MenuItemBackend&)> query) {
    auto app = item->app.lock();
    if (!app) return fail("the application has ended");
    return detail::query_on_main<T>(*app, [item, query] { return query(*item->backend); });
}

// Carried out on the main thread; a caller elsewhere waits there for the result.
Result<> change(const std::shared_ptr<MenuItemInner>& item, std::function<Result<>(MenuItemBackend&)> operation) {
    auto app = item->app.lock();
    if (!app) return fail("the application has ended");
    return detail::query_on_main<void>(*app, [item, operation]() -> Result<> {
        return operation(*item->backend);
    });
}

}  // namespace

Result<MenuItem> MenuItem::create(const AppHandle& app, std::string id, std::string text, bool enabled) {
    return create_item(app, {std::move(id), MenuItemKind::Plain, std::move(text), enabled, false});
}

Result<MenuItem> MenuItem::create_check(const AppHandle& app, std::string id, std::string text, bool enabled,
                                        bool checked) {
    return create_item(app, {std::move(id), MenuItemKind::Check, std::move(text), enabled, checked});
}

Result<MenuItem> MenuItem::separator(const AppHandle& app) {
    // A separator has an empty id and empty text and is always enabled and unchecked.
    return create_item(app, {"", MenuItemKind::Separator, "", true, false});
}

// id and kind come from the front-end copy without a main-thread trip; text and checked state are
// read from the backend.
const std::string& MenuItem::id() const { return inner_->id; }
MenuItemKind MenuItem::kind() const { return inner_->kind; }

Result<std::string> MenuItem::text() const {
    return ask<std::string>(inner_, [](MenuItemBackend& item) { return item.text(); });
}
Result<> MenuItem::set_text(std::string text) const {
    return change(inner_, [text = std::move(text)](MenuItemBackend& item) { return item.set_text(text); });
}
Result<> MenuItem::set_enabled(bool enabled) const {
    return change(inner_, [enabled](MenuItemBackend& item) { return item.set_enabled(enabled); });
}
Result<bool> MenuItem::is_checked() const {
    return ask<bool>(inner_, [](MenuItemBackend& item) { return item.is_checked(); });
}
Result<> MenuItem::set_checked(bool checked) const {
    return change(inner_, [checked](MenuItemBackend& item) { return item.set_checked(checked); });
}

Result<Menu> Menu::create(const AppHandle& app, const std::vector<MenuItem>& items) {
    auto inner = app.inner();
    if (!inner->on_main_thread()) return fail("menus are built on the main thread");
    auto menu = std::make_shared<detail::MenuInner>();
    // The item handles are kept so that items() can return them; the backend menu is built from
    // the same list.
    menu->items = items;
    auto created = inner->backend->create_menu(items);
    if (!created) return std::unexpected(created.error());
    menu->backend = std::move(*created);
    return Menu(menu);
}

const std::vector<MenuItem>& Menu::items() const { return inner_->items; }

// --- TrayIconBuilder ---

TrayIconBuilder::TrayIconBuilder(std::string id) { spec_.id = std::move(id); }

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
    spec_.icon = image;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::icon_as_template(bool as_template) {
    spec_.icon_as_template = as_template;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    spec_.tooltip = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::title(std::string text) {
    spec_.title = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
    spec_.menu = std::move(menu);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool show) {
    spec_.show_menu_on_left_click = show;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
    spec_.on_menu_event = std::move(handler);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconEventHandler handler) {
    spec_.on_tray_icon_event = std::move(handler);
    return *this;
}

// The spec is copied into the tray, so the builder keeps its settings. Building again with an id
// already present replaces the earlier tray in the map.
Result<> TrayIconBuilder::build(const AppHandle& app) {
    auto inner = app.inner();
    if (!inner->on_main_thread()) return fail("tray icons are built on the main thread");
    auto tray = std::make_shared<detail::TrayInner>();
    tray->id = spec_.id;
    tray->spec = spec_;
    std::weak_ptr<detail::AppInner> weak_app = inner;
    std::weak_ptr<detail::TrayInner> weak_tray = tray;
    detail::TrayCallbacks callbacks;
    // Menu choices reach the handlers through the items themselves (see create_item).
    callbacks.on_menu_event = [](const std::string&) {};
    // The handler is looked up through weak pointers on each event, so nothing runs once the tray
    // or the application is gone.
    callbacks.on_icon_event = [weak_app, weak_tray](const TrayIconEvent& event) {
        auto target = weak_tray.lock();
        auto owner = weak_app.lock();
        if (target && owner && target->spec.on_tray_icon_event) target->spec.on_tray_icon_event(owner->handle(), event);
    };
    auto created = inner->backend->create_tray(tray->spec, std::move(callbacks));
    if (!created) return std::unexpected(created.error());
    tray->backend = std::move(*created);
    // The tray is registered only after its backend exists, so a failed build leaves the map
    // unchanged.
    std::scoped_lock lock(inner->trays_mutex);
    inner->trays[tray->id] = tray;
    return {};
}

}  // namespace quarn
