// Windows of the GTK backend: a GtkWindow holding one WebKitWebView with the page-command bridge, and the pop-up
// windows that pages open.
#pragma once

#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "backend.h"
#include "glib_util.h"

namespace quarn::gtk {

class GtkBackend;

// What a web view's bridge and pop-up requests report to.
struct BridgeCallbacks {
    std::string label;  // the window's label, which is also the web view's
    std::function<void(IpcRequest)> on_ipc;
    std::function<NewWindowResponse(const url::Url&, const NewWindowFeatures&)> on_new_window;
};

// One web view with its bridge identity (its labels) and the handling of its pages' requests for new windows. Page
// commands reach it as user messages from the web process extension of its own page (WebKit delivers a message to
// the view whose page sent it), each with the address of the calling document as the engine has it.
class WebviewHost {
public:
    // A web view of its own, or (with `opener`) one related to the opener's, for a pop-up.
    WebviewHost(GtkBackend& backend, BridgeCallbacks callbacks, WebviewHost* opener);
    ~WebviewHost();
    WebviewHost(const WebviewHost&) = delete;
    WebviewHost& operator=(const WebviewHost&) = delete;

    [[nodiscard]] WebKitWebView* view() const { return view_.get(); }
    [[nodiscard]] GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    [[nodiscard]] const BridgeCallbacks& callbacks() const { return callbacks_; }
    // Starts a load of the program's own.
    void load(const std::string& address);
    // Hands `message` (JSON text) to channel `channel` of the page's current document; messages keep their order.
    void send_channel_message(std::uint32_t channel, const std::string& message);

private:
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
    [[nodiscard]] GtkWidget* handle_create(WebKitNavigationAction* action);
    [[nodiscard]] bool handle_message(WebKitUserMessage* message);

    GtkBackend& backend_;
    BridgeCallbacks callbacks_;
    GObjectPtr<WebKitWebView> view_;
    std::vector<SignalConnection> signals_;
};

class GtkWindowBackend final : public detail::WindowBackend {
public:
    GtkWindowBackend(GtkBackend& backend, const WebviewWindowBuilder::Spec& spec, detail::WindowCallbacks callbacks);
    ~GtkWindowBackend() override;
    GtkWindowBackend(const GtkWindowBackend&) = delete;
    GtkWindowBackend& operator=(const GtkWindowBackend&) = delete;

    Result<> show() override;
    Result<> hide() override;
    Result<> unminimize() override;
    Result<> minimize() override;
    Result<> set_focus() override;
    Result<> maximize() override;
    Result<> unmaximize() override;
    Result<> set_fullscreen(bool fullscreen) override;
    Result<> set_decorations(bool decorated) override;
    Result<> set_size(PhysicalSize size) override;
    Result<> set_position(PhysicalPosition position) override;
    Result<> request_user_attention(std::optional<UserAttention> kind) override;
    Result<> set_badge_count(std::optional<std::int64_t> count) override;
    Result<> navigate(const url::Url& address) override;
    Result<bool> is_focused() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<bool> is_fullscreen() override;
    Result<bool> is_decorated() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<double> scale_factor() override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<std::string> url() override;
    Result<> send_channel_message(std::uint32_t channel, const std::string& message) override;

private:
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
    static gboolean on_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer data);
    static gboolean on_focus_out(GtkWidget* widget, GdkEventFocus* event, gpointer data);
    static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);
    void emit(const WindowEvent& event);
    [[nodiscard]] Result<> alive() const;
    [[nodiscard]] double scale() const;

    GtkBackend& backend_;
    detail::WindowCallbacks callbacks_;
    GObjectPtr<GtkWindow> window_;
    std::unique_ptr<WebviewHost> host_;
    bool destroyed_ = false;
    bool minimized_ = false;
    bool maximized_ = false;
    bool fullscreen_ = false;
    std::optional<PhysicalSize> last_size_;
    std::optional<PhysicalPosition> last_position_;
    std::vector<SignalConnection> signals_;
};

// A window opened by a page (sign-in, payment): shown when its page is ready, gone when the page closes it.
class PopupWindow {
public:
    PopupWindow(GtkBackend& backend, std::uint64_t id, WebviewHost& opener, BridgeCallbacks callbacks);
    ~PopupWindow();
    PopupWindow(const PopupWindow&) = delete;
    PopupWindow& operator=(const PopupWindow&) = delete;

    [[nodiscard]] GtkWidget* view_widget() const { return host_->widget(); }

private:
    static void on_ready_to_show(WebKitWebView* view, gpointer data);
    static void on_close(WebKitWebView* view, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);

    GtkBackend& backend_;
    std::uint64_t id_;
    GObjectPtr<GtkWindow> window_;
    std::unique_ptr<WebviewHost> host_;
    std::vector<SignalConnection> signals_;

    friend class GtkBackend;
    std::function<void(std::uint64_t)> on_gone_;
};

}  // namespace quarn::gtk
