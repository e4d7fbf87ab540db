// Webview windows: one native window holding one webview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/url/url.h"
#include "quarn/error.h"

namespace quarn {

class ResourceTable;

namespace detail {
struct WindowInner;
struct AppInner;
}  // namespace detail

struct LogicalSize {
    double width = 0, height = 0;
};
struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// What a webview shows: a page of the application's own assets, or an outside address.
struct WebviewUrlApp {
    std::string path;
};
using WebviewUrl = std::variant<WebviewUrlApp, url::Url>;

enum class UserAttention { Critical, Informational };

// The answer to a page's request to open a new window.
enum class NewWindowResponse { Allow, Deny };

struct NewWindowFeatures {
    std::optional<LogicalSize> size;
};

struct WindowEventCloseRequested {
    // Keeps the window open; the listener decides what happens instead.
    void prevent_close() const { *prevented = true; }
    std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
};
struct WindowEventResized {
    PhysicalSize size;
};
struct WindowEventMoved {
    PhysicalPosition position;
};
struct WindowEventFocused {
    bool focused = false;
};
struct WindowEventScaleFactorChanged {
    double scale_factor = 1.0;
};
struct WindowEventThemeChanged {};
struct WindowEventDestroyed {};
using WindowEvent = std::variant<WindowEventCloseRequested, WindowEventResized, WindowEventMoved, WindowEventFocused,
                                 WindowEventScaleFactorChanged, WindowEventThemeChanged, WindowEventDestroyed>;

// A cloneable handle to a webview window. Every operation may be called from any thread: off the main thread it is
// posted to the main thread (queries wait there for the answer), in the order issued.
class WebviewWindow {
public:
    [[nodiscard]] const std::string& label() const;

    Result<> show() const;
    Result<> hide() const;
    Result<> unminimize() const;
    Result<> minimize() const;
    Result<> set_focus() const;
    Result<> maximize() const;
    Result<> unmaximize() const;
    Result<> set_fullscreen(bool fullscreen) const;
    Result<> set_decorations(bool decorated) const;
    Result<> set_size(PhysicalSize size) const;
    Result<> set_position(PhysicalPosition position) const;
    Result<> request_user_attention(std::optional<UserAttention> kind) const;
    // nullopt or 0 removes the badge.
    Result<> set_badge_count(std::optional<std::int64_t> count) const;
    Result<> navigate(const url::Url& address) const;

    [[nodiscard]] Result<bool> is_focused() const;
    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<bool> is_minimized() const;
    [[nodiscard]] Result<bool> is_maximized() const;
    [[nodiscard]] Result<bool> is_fullscreen() const;
    [[nodiscard]] Result<bool> is_decorated() const;
    [[nodiscard]] Result<PhysicalSize> inner_size() const;
    [[nodiscard]] Result<PhysicalPosition> outer_position() const;
    [[nodiscard]] Result<double> scale_factor() const;
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;
    // The address the webview shows now.
    [[nodiscard]] Result<std::string> url() const;

    // Hands `message` (JSON text) to the page's channel number `channel`; from any thread, in the order issued.
    Result<> send_channel_message(std::uint32_t channel, std::string message) const;
    // The webview's resource table; emptied when the webview is destroyed.
    [[nodiscard]] const std::shared_ptr<ResourceTable>& resources() const;

    // Adds a listener for this window's events; listeners run on the main thread, in the order added.
    void on_window_event(std::function<void(const WindowEvent&)> listener) const;

    explicit WebviewWindow(std::shared_ptr<detail::WindowInner> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] const std::shared_ptr<detail::WindowInner>& inner() const { return inner_; }

private:
    std::shared_ptr<detail::WindowInner> inner_;
};

class AppHandle;

using NewWindowHandler = std::function<NewWindowResponse(const url::Url&, const NewWindowFeatures&)>;

class WebviewWindowBuilder {
public:
    WebviewWindowBuilder(const AppHandle& app, std::string label, WebviewUrl url);

    WebviewWindowBuilder& title(std::string title);
    WebviewWindowBuilder& inner_size(double width, double height);
    WebviewWindowBuilder& min_inner_size(double width, double height);
    WebviewWindowBuilder& visible(bool visible);
    WebviewWindowBuilder& on_new_window(NewWindowHandler handler);

    // Builds the window on the main thread (the builder must be used there).
    [[nodiscard]] Result<WebviewWindow> build();

    struct Spec {
        std::string label;
        WebviewUrl url;
        std::string title;
        LogicalSize inner_size{800, 600};
        std::optional<LogicalSize> min_inner_size;
        bool visible = true;
        bool resizable = true;
        bool decorated = true;
        NewWindowHandler on_new_window;
    };

private:
    std::shared_ptr<detail::AppInner> app_;
    Spec spec_;
};

}  // namespace quarn
