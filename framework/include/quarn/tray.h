// Menu items, menus and the tray icon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarn/context.h"
#include "quarn/error.h"

namespace quarn {

namespace detail {
// Each handle class below holds one shared_ptr to one of these, so copying a handle shares the
// same underlying state instead of duplicating it.
struct MenuItemInner;
struct MenuInner;
struct TrayInner;
struct AppInner;
}  // namespace detail

enum class MenuItemKind { Plain, Check, Separator };

// A cloneable handle to one menu item; clones refer to the same item. Safe from any thread (changes are posted to
// the main thread).
class MenuItem {
public:
    // Plain item; built on the main thread.
    [[nodiscard]] static Result<MenuItem> create(const AppHandle& app, std::string id, std::string text, bool enabled);
    // Check item.
    [[nodiscard]] static Result<MenuItem> create_check(const AppHandle& app, std::string id, std::string text,
                                                       bool enabled, bool checked);
    [[nodiscard]] static Result<MenuItem> separator(const AppHandle& app);

    // id() hands back a reference with no failure path, while text and checked state are read and
    // written through Result; the setters are const because they change the shared item, not the
    // handle.
    [[nodiscard]] const std::string& id() const;
    [[nodiscard]] MenuItemKind kind() const;
    [[nodiscard]] Result<std::string> text() const;
    Result<> set_text(std::string text) const;
    Result<> set_enabled(bool enabled) const;
    [[nodiscard]] Result<bool> is_checked() const;
    Result<> set_checked(bool checked) const;

    explicit MenuItem(std::shared_ptr<detail::MenuItemInner> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] const std::shared_ptr<detail::MenuItemInner>& inner() const { return inner_; }

private:
    std::shared_ptr<detail::MenuItemInner> inner_;
};

// A shared handle like MenuItem: its copies refer to the same menu.
class Menu {
public:
    [[nodiscard]] static Result<Menu> create(const AppHandle& app, const std::vector<MenuItem>& items);
    [[nodiscard]] const std::vector<MenuItem>& items() const;

    explicit Menu(std::shared_ptr<detail::MenuInner> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] const std::shared_ptr<detail::MenuInner>& inner() const { return inner_; }

private:
    std::shared_ptr<detail::MenuInner> inner_;
};

// A menu event carries only an id string, so a handler tells items apart by comparing it.
struct MenuEvent {
    std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// A click left default-constructed reads as a left-button release.
struct TrayIconClick {
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
};
struct TrayIconDoubleClick {
    MouseButton button = MouseButton::Left;
};
// These three carry no data; the variant alternative alone tells which pointer event occurred.
struct TrayIconEnter {};
struct TrayIconMove {};
struct TrayIconLeave {};
using TrayIconEvent = std::variant<TrayIconClick, TrayIconDoubleClick, TrayIconEnter, TrayIconMove, TrayIconLeave>;

class AppHandle;
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

// Each setter stores into spec_ and returns *this so calls chain; build() then works from the
// collected Spec.
class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id);
    TrayIconBuilder& icon(Image image);
    TrayIconBuilder& icon_as_template(bool as_template);
    TrayIconBuilder& tooltip(std::string text);
    TrayIconBuilder& title(std::string text);
    TrayIconBuilder& menu(Menu menu);
    TrayIconBuilder& show_menu_on_left_click(bool show);
    TrayIconBuilder& on_menu_event(MenuEventHandler handler);
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler);

    // Builds the tray icon on the main thread and registers it with the application, which keeps it.
    [[nodiscard]] Result<> build(const AppHandle& app);

    // Optional fields stay empty until their setter is called; show_menu_on_left_click starts true
    // and icon_as_template false unless changed.
    struct Spec {
        std::string id;
        std::optional<Image> icon;
        bool icon_as_template = false;
        std::optional<std::string> tooltip;
        std::optional<std::string> title;
        std::optional<Menu> menu;
        bool show_menu_on_left_click = true;
        // The handlers are std::function values and stay empty unless on_menu_event or
        // on_tray_icon_event sets them.
        MenuEventHandler on_menu_event;
        TrayIconEventHandler on_tray_icon_event;
    };

private:
    Spec spec_;
};

}  // namespace quarn
