/*
 * Gives window handles whose operations all run against the backend on the main thread, plus the
 * builder that creates and registers windows. A command issued on the main thread runs at once and
 * returns the backend's result. From any other thread it is posted with run_on_main, so only the
 * posting can fail and the backend's result is dropped. Queries always wait for the main thread
 * through query_on_main. Each path first checks that the application still lives and that the
 * window's backend has not been cleared. build claims the label in the app's window map before
 * creating the backend and gives it back if creation fails.
 */
#include "app_inner.h"

namespace quarn {
namespace {

using detail::WindowBackend;
using detail::WindowInner;

// Empty once the application has ended.
std::shared_ptr<detail::AppInner> app_of(const WindowInner& window) { return window.app.lock(); }

// A window operation: carried out at once on the main thread, else posted there in the order issued.
Result<> operate(const std::shared_ptr<WindowInner>& window, Result<> (WindowBackend::*operation)()) {
    auto app = app_of(*window);
    if (!app) return fail("the application has ended");
    if (app->on_main_thread()) {
        if (!window->backend) return fail("the window was destroyed");
        // Only here is a destroyed window reported as an error; posted work skips such a window
        // without a word.
        return (window->backend.get()->*operation)();
    }
    return detail::run_on_main(*app, [window, operation] {
        if (window->backend) (void)(window->backend.get()->*operation)();
    });
}

// Same flow as operate, for a callable that takes the backend and carries its own arguments, as
// set_size needs.
template <class Operation>
Result<> operate_with(const std::shared_ptr<WindowInner>& window, Operation operation) {
    auto app = app_of(*window);
    if (!app) return fail("the application has ended");
    if (app->on_main_thread()) {
        if (!window->backend) return fail("the window was destroyed");
        return operation(*window->backend);
    }
    return detail::run_on_main(*app, [window, operation] {
        if (window->backend) (void)operation(*window->backend);
    });
}

// The destroyed-window check runs on the main thread, at the moment the query executes, not when
// it is issued.
template <class T>
Result<T> ask(const std::shared_ptr<WindowInner>& window, Result<T> (WindowBackend::*query)()) {
    auto app = app_of(*window);
    if (!app) return fail("the application has ended");
    return detail::query_on_main<T>(*app, [window, query]() -> Result<T> {
        if (!window->backend) return fail("the window was destroyed");
        return (window->backend.get()->*query)();
    });
}

}  // namespace

const std::string& WebviewWindow::label() const { return inner_->label; }

Result<> WebviewWindow::send_channel_message(std::uint32_t channel, std::string message) const {
    // Channel messages take the same path as other window commands, so those sent from one thread
    // reach the backend in the order sent.
    return operate_with(inner_, [channel, message = std::move(message)](WindowBackend& window) {
        return window.send_channel_message(channel, message);
    });
}

// Returned without a main-thread trip.
const std::shared_ptr<ResourceTable>& WebviewWindow::resources() const { return inner_->resources; }

Result<> WebviewWindow::show() const { return operate(inner_, &WindowBackend::show); }
Result<> WebviewWindow::hide() const { return operate(inner_, &WindowBackend::hide); }
Result<> WebviewWindow::unminimize() const { return operate(inner_, &WindowBackend::unminimize); }
Result<> WebviewWindow::minimize() const { return operate(inner_, &WindowBackend::minimize); }
Result<> WebviewWindow::set_focus() const { return operate(inner_, &WindowBackend::set_focus); }
Result<> WebviewWindow::maximize() const { return operate(inner_, &WindowBackend::maximize); }
Result<> WebviewWindow::unmaximize() const { return operate(inner_, &WindowBackend::unmaximize); }

Result<> WebviewWindow::set_fullscreen(bool fullscreen) const {
    return operate_with(inner_, [fullscreen](WindowBackend& window) { return window.set_fullscreen(fullscreen); });
}
Result<> WebviewWindow::set_decorations(bool decorated) const {
    return operate_with(inner_, [decorated](WindowBackend& window) { return window.set_decorations(decorated); });
}
Result<> WebviewWindow::set_size(PhysicalSize size) const {
    return operate_with(inner_, [size](WindowBackend& window) { return window.set_size(size); });
}
Result<> WebviewWindow::set_position(PhysicalPosition position) const {
    return operate_with(inner_, [position](WindowBackend& window) { return window.set_position(position); });
}
Result<> WebviewWindow::request_user_attention(std::optional<UserAttention> kind) const {
    return operate_with(inner_, [kind](WindowBackend& window) { return window.request_user_attention(kind); });
}
Result<> WebviewWindow::set_badge_count(std::optional<std::int64_t> count) const {
    return operate_with(inner_, [count](WindowBackend& window) { return window.set_badge_count(count); });
}
Result<> WebviewWindow::navigate(const url::Url& address) const {
    return operate_with(inner_, [address](WindowBackend& window) { return window.navigate(address); });
}

Result<bool> WebviewWindow::is_focused() const { return ask(inner_, &WindowBackend::is_focused); }
Result<bool> WebviewWindow::is_visible() const { return ask(inner_, &WindowBackend::is_visible); }
Result<bool> WebviewWindow::is_minimized() const { return ask(inner_, &WindowBackend::is_minimized); }
Result<bool> WebviewWindow::is_maximized() const { return ask(inner_, &WindowBackend::is_maximized); }
Result<bool> WebviewWindow::is_fullscreen() const { return ask(inner_, &WindowBackend::is_fullscreen); }
Result<bool> WebviewWindow::is_decorated() const { return ask(inner_, &WindowBackend::is_decorated); }
Result<PhysicalSize> WebviewWindow::inner_size() const { return ask(inner_, &WindowBackend::inner_size); }
Result<PhysicalPosition> WebviewWindow::outer_position() const { return ask(inner_, &WindowBackend::outer_position); }
Result<double> WebviewWindow::scale_factor() const { return ask(inner_, &WindowBackend::scale_factor); }
Result<std::vector<Monitor>> WebviewWindow::available_monitors() const {
    return ask(inner_, &WindowBackend::available_monitors);
}
Result<std::string> WebviewWindow::url() const { return ask(inner_, &WindowBackend::url); }

// Listeners are always added through run_on_main, whichever thread calls, so the list is only
// touched there. A listener given after the application has ended is discarded without an error.
void WebviewWindow::on_window_event(std::function<void(const WindowEvent&)> listener) const {
    auto app = app_of(*inner_);
    if (!app) return;
    auto window = inner_;
    (void)detail::run_on_main(*app, [window, listener = std::move(listener)]() mutable {
        window->listeners.push_back(std::move(listener));
    });
}

// --- WebviewWindowBuilder ---

WebviewWindowBuilder::WebviewWindowBuilder(const AppHandle& app, std::string label, WebviewUrl url)
    : app_(app.inner()) {
    spec_.label = std::move(label);
    spec_.url = std::move(url);
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
    spec_.title = std::move(title);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
    spec_.inner_size = {width, height};
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double width, double height) {
    spec_.min_inner_size = LogicalSize{width, height};
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::visible(bool visible) {
    spec_.visible = visible;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(NewWindowHandler handler) {
    spec_.on_new_window = std::move(handler);
    return *this;
}

Result<WebviewWindow> WebviewWindowBuilder::build() {
    if (!app_->on_main_thread()) return fail("windows are built on the main thread");
    auto window = std::make_shared<WindowInner>();
    window->app = app_;
    window->label = spec_.label;
    window->on_new_window = spec_.on_new_window;
    {
        // The label is claimed before the backend exists, so a second build with the same label
        // fails with an error naming it.
        std::scoped_lock lock(app_->windows_mutex);
        if (!app_->windows.emplace(spec_.label, window).second) {
            return fail("a window with the label `" + spec_.label + "` already exists");
        }
    }

    std::weak_ptr<detail::AppInner> weak_app = app_;
    std::weak_ptr<WindowInner> weak_window = window;
    detail::WindowCallbacks callbacks;
    callbacks.invoke_key = app_->invoke_key;
    // Each callback holds only weak pointers and does nothing, or allows the new window, once its
    // targets are gone.
    callbacks.on_event = [weak_app, weak_window](const WindowEvent& event) {
        auto app = weak_app.lock();
        auto target = weak_window.lock();
        if (app && target) app->handle_window_event(target, event);
    };
    callbacks.on_new_window = [weak_window](const url::Url& address, const NewWindowFeatures& features) {
        auto target = weak_window.lock();
        // With no handler, or once the window is gone, the new window is allowed.
        if (!target || !target->on_new_window) return NewWindowResponse::Allow;
        return target->on_new_window(address, features);
    };
    callbacks.on_ipc = [weak_app](IpcRequest request) {
        if (auto app = weak_app.lock()) app->handle_ipc(std::move(request));
    };

    auto created = app_->backend->create_window(spec_, std::move(callbacks));
    if (!created) {
        // The claimed label is released so that a later build can use it.
        std::scoped_lock lock(app_->windows_mutex);
        app_->windows.erase(spec_.label);
        return std::unexpected(created.error());
    }
    // The backend is set before any plugin sees the window, so calls made from on_window_created
    // reach it.
    window->backend = std::move(*created);
    WebviewWindow result(window);
    for (auto& plugin : app_->plugins) plugin->on_window_created(result);
    return result;
}

}  // namespace quarn
