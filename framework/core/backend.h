// What a backend (GTK, headless) supplies to the portable core. Everything here runs on the main thread unless it
// says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/app.h"
#include "quarn/ipc.h"
#include "quarn/notification.h"
#include "quarn/tray.h"
#include "quarn/window.h"

namespace quarn::detail {

// One native window with its webview.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual Result<> show() = 0;
    virtual Result<> hide() = 0;
    virtual Result<> unminimize() = 0;
    virtual Result<> minimize() = 0;
    virtual Result<> set_focus() = 0;
    virtual Result<> maximize() = 0;
    virtual Result<> unmaximize() = 0;
    virtual Result<> set_fullscreen(bool fullscreen) = 0;
    virtual Result<> set_decorations(bool decorated) = 0;
    virtual Result<> set_size(PhysicalSize size) = 0;
    virtual Result<> set_position(PhysicalPosition position) = 0;
    virtual Result<> request_user_attention(std::optional<UserAttention> kind) = 0;
    virtual Result<> set_badge_count(std::optional<std::int64_t> count) = 0;
    virtual Result<> navigate(const url::Url& address) = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::vector<Monitor>> available_monitors() = 0;
    virtual Result<std::string> url() = 0;
    // Delivers a channel message (JSON text) to the page's channel object number `channel`.
    virtual Result<> send_channel_message(std::uint32_t /*channel*/, const std::string& /*message*/) {
        return fail("this webview has no channels");
    }
};

// How a native window talks back to the core.
struct WindowCallbacks {
    // A window event; for a close request the core answers whether the close was prevented.
    std::function<void(const WindowEvent&)> on_event;
    // A page's request for a new window; Allow makes the backend open it as a pop-up window of its own.
    std::function<NewWindowResponse(const url::Url&, const NewWindowFeatures&)> on_new_window;
    // A page command arriving over the bridge.
    std::function<void(IpcRequest)> on_ipc;
    // The invoke key the page must present (the backend injects it into every page).
    std::string invoke_key;
};

class MenuItemBackend {
public:
    virtual ~MenuItemBackend() = default;
    virtual Result<std::string> text() = 0;
    virtual Result<> set_text(const std::string& text) = 0;
    virtual Result<> set_enabled(bool enabled) = 0;
    virtual Result<bool> is_checked() = 0;
    virtual Result<> set_checked(bool checked) = 0;
};

struct MenuItemSpec {
    std::string id;
    MenuItemKind kind = MenuItemKind::Plain;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

class MenuBackend {
public:
    virtual ~MenuBackend() = default;
};

class TrayBackend {
public:
    virtual ~TrayBackend() = default;
};

struct TrayCallbacks {
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Creates the event loop; called once, on the main thread, while the application is built. The context
    // outlives the backend (assets for the asset scheme, the identifier, the icon).
    virtual Result<> init(const Context& context) = 0;
    // The system's request to quit (on Linux SIGTERM, SIGINT, SIGHUP) calls `on_quit` on the main thread.
    virtual void on_system_quit(std::function<void()> on_quit) = 0;
    // Runs the loop until quit(); calls `ready` once when it has started. Tasks posted before then (while the
    // application is built) run only after `ready` has returned.
    virtual void run(const std::function<void()>& ready) = 0;
    // Stops the loop (main thread).
    virtual void quit() = 0;
    // Posts `task` to the main thread; thread-safe. False when the loop no longer accepts tasks.
    virtual bool post(std::function<void()> task) = 0;
    // Starts `program` anew over this process with `arguments` (the program path aside), after the exit clean-up.
    [[noreturn]] virtual void restart_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments) = 0;
    // Holds a thread other than the main thread that asked for a restart, until the process is replaced (any thread).
    [[noreturn]] virtual void wait_for_restart() = 0;

    virtual Result<std::unique_ptr<WindowBackend>> create_window(const WebviewWindowBuilder::Spec& spec,
                                                                 WindowCallbacks callbacks) = 0;
    virtual Result<std::unique_ptr<MenuItemBackend>> create_menu_item(const MenuItemSpec& spec,
                                                                      std::function<void()> on_activate) = 0;
    virtual Result<std::unique_ptr<MenuBackend>> create_menu(const std::vector<MenuItem>& items) = 0;
    virtual Result<std::unique_ptr<TrayBackend>> create_tray(const TrayIconBuilder::Spec& spec,
                                                             TrayCallbacks callbacks) = 0;

    virtual Result<> set_notification_identity(std::string_view identifier) = 0;
    // Blocks until the user responds (with wait_for_click); called off the main thread.
    virtual Result<NotificationResponse> send_notification(const NotificationOptions& options) = 0;

    virtual Result<> open_url(std::string_view address) = 0;
};

// Supplied by the backend library linked into the binary.
std::unique_ptr<Backend> make_backend();

// Replaces this process by `program` with `arguments` after it (exec); descriptors of this run are closed on the way.
// A failure is fatal.
[[noreturn]] void exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace quarn::detail
