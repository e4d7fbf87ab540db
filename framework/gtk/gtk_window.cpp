/*
 * Opens GTK top-level windows that each hold one WebKit web view, and connects page commands and
 * pop-ups to native callbacks. WebviewHost owns a view and turns its invoke user messages into
 * IpcRequest objects. Each request's respond callback carries the answer back to the main thread
 * through a shared PendingReply. New-window requests from the page go to the backend's open_popup.
 * GtkWindowBackend builds a window from a builder spec, embeds a WebviewHost, turns GTK signals
 * into WindowEvents and carries out window operations; each public operation returns an error once
 * the destroy signal has fired. PopupWindow holds a view related to its opener, presents it when
 * the page is ready and reports its id through on_gone_ when it is destroyed.
 */
#include "gtk_window.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "gtk_backend.h"
#include "bridge_protocol.h"
#include "web_support.h"

namespace quarn::gtk {
namespace {

// The answer to one page command, sent back to the web process. The message is released on the main thread whichever
// thread drops the last reference to the responder; released unanswered, the call stays pending in the page.
class PendingReply {
public:
    // Takes its own reference, so the message stays valid after the user-message-received handler
    // returns and the command can be answered later; the destructor drops that reference.
    explicit PendingReply(WebKitUserMessage* message)
        : message_(static_cast<WebKitUserMessage*>(g_object_ref(message))) {}
    ~PendingReply() { g_object_unref(message_); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The deleter runs wherever the last shared_ptr copy goes away, so copies of a request's
    // respond callback may be dropped on any thread without deleting off the main thread.
    static std::shared_ptr<PendingReply> make(WebKitUserMessage* message) {
        return {new PendingReply(message), [](PendingReply* pending) {
                    if (on_main_thread()) {
                        delete pending;
                    } else {
                        defer_to_main([pending] { delete pending; });
                    }
                }};
    }

    // Main thread; the first answer wins.
    void answer(const std::string& json_text) {
        // A second answer, for example from a command that responds twice, is ignored.
        if (answered_) return;
        answered_ = true;
        // The JSON text goes back as a single string variant named kReplyMessage; the web
        // extension refuses a reply of any other name or type.
        webkit_user_message_send_reply(message_,
                                       webkit_user_message_new(kReplyMessage, g_variant_new_string(json_text.c_str())));
    }

private:
    WebKitUserMessage* message_;
    bool answered_ = false;
};

// Negative input is clamped to 0 before scaling and rounding; for example logical 801.4 at scale 2
// gives lround(1602.8) = 1603, and -5 gives 0.
[[nodiscard]] std::uint32_t to_physical(double logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical) * scale));
}

// Rounds half away from zero with no clamp: physical 1603 at scale 2 gives lround(801.5) = 802,
// and negative positions stay negative.
[[nodiscard]] int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

}  // namespace

// --- WebviewHost ---

WebviewHost::WebviewHost(GtkBackend& backend, BridgeCallbacks callbacks, WebviewHost* opener)
    : backend_(backend), callbacks_(std::move(callbacks)) {
    // A pop-up shares its opener's web process, so window.opener works.
    GObject* view = opener != nullptr
                        ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener->view(),
                                                             nullptr))
                        : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                             backend_.web_context(), nullptr));
    // Whichever branch created the view, the host keeps it through view_ for its whole life.
    view_ = ref_object(WEBKIT_WEB_VIEW(view));
    // Every handler gets this as its data, so the connections are kept in signals_, which the
    // destructor clears before the members go.
    signals_.emplace_back(view, g_signal_connect(view, "create", G_CALLBACK(on_create), this));
    signals_.emplace_back(view, g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this));
}

// Clearing signals_ in the body runs before view_ is released, so no handler can reach a host that
// is being torn down.
WebviewHost::~WebviewHost() { signals_.clear(); }

void WebviewHost::load(const std::string& address) { webkit_web_view_load_uri(view_.get(), address.c_str()); }

// A (us) variant of the channel number and the text, sent with no reply callback; the extension's
// page handler passes it to that channel's deliver function.
void WebviewHost::send_channel_message(std::uint32_t channel, const std::string& message) {
    webkit_web_view_send_message_to_page(
        view_.get(), webkit_user_message_new(kChannelMessage, g_variant_new("(us)", channel, message.c_str())),
        nullptr, nullptr, nullptr);
}

// guarded runs the handler under the label "page command"; handled is set only when handle_message
// returns, and TRUE tells WebKit the message was taken.
gboolean WebviewHost::on_user_message(WebKitWebView* /*view*/, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebviewHost*>(data);
    bool handled = false;
    guarded("page command", [&] { handled = self->handle_message(message); });
    return handled ? TRUE : FALSE;
}

// A message of this web view's own page: the sender is this view, and the calling document's address is the one the
// web engine gave the message. A message that is not a page command of the right shape is dropped unanswered.
bool WebviewHost::handle_message(WebKitUserMessage* message) {
    // A message with another name returns false, so WebKit treats it as unhandled; from here on a
    // malformed message is taken but never answered.
    if (g_strcmp0(webkit_user_message_get_name(message), kInvokeMessage) != 0) return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return true;
    auto parsed = parse_bridge_message(g_variant_get_string(parameters, nullptr));
    // A body that parse_bridge_message rejects, or a missing on_ipc callback, also ends without an
    // answer.
    if (!parsed || !callbacks_.on_ipc) return true;

    IpcRequest request;
    // A window holds exactly one view, so the window label and the web view label are the same.
    request.window_label = callbacks_.label;
    request.webview_label = callbacks_.label;
    request.page_url = std::move(parsed->document_url);
    request.opaque_origin = parsed->opaque_origin;
    request.invoke_key = std::move(parsed->invoke_key);
    request.command = std::move(parsed->command);
    request.command_well_formed = parsed->command_well_formed;
    request.body = std::move(parsed->body);
    // The PendingReply is created only after every check has passed; each copy of the respond
    // lambda shares it.
    auto pending = PendingReply::make(message);
    // respond may run on any thread. The reply text is built on the calling thread, and
    // run_on_main posts the answer. The captured pending keeps the message alive until that posted
    // task has run.
    request.respond = [pending](bool ok, const nlohmann::ordered_json& answer) {
        run_on_main([pending, text = bridge_reply(ok, answer)] { pending->answer(text); });
    };
    // The callback is copied before it is called, in case the handler drops this host while it
    // runs.
    auto on_ipc = callbacks_.on_ipc;
    on_ipc(std::move(request));
    return true;
}

// The returned widget becomes the new view; null tells WebKit not to open a window. guarded leaves
// created null if the handler does not return.
GtkWidget* WebviewHost::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebviewHost*>(data);
    GtkWidget* created = nullptr;
    guarded("new window request", [&] { created = self->handle_create(action); });
    return created;
}

GtkWidget* WebviewHost::handle_create(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* address = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // A missing or unparsable request address falls back to about:blank so on_new_window still
    // gets a Url; if even that fails, no pop-up opens.
    auto parsed = url::Url::parse(address != nullptr ? address : "");
    if (!parsed) parsed = url::Url::parse("about:blank");
    if (!parsed) return nullptr;
    // The features (size) are known only once the pop-up exists; its geometry is applied when it is shown.
    const NewWindowFeatures features;
    // With no on_new_window callback every pop-up is allowed; any response other than Deny opens
    // one.
    const auto response = callbacks_.on_new_window ? callbacks_.on_new_window(*parsed, features)
                                                   : NewWindowResponse::Allow;
    if (response == NewWindowResponse::Deny) return nullptr;
    return backend_.open_popup(*this);
}

// --- GtkWindowBackend ---

GtkWindowBackend::GtkWindowBackend(GtkBackend& backend, const WebviewWindowBuilder::Spec& spec,
                                   detail::WindowCallbacks callbacks)
    : backend_(backend),
      callbacks_(std::move(callbacks)),
      window_(ref_object(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)))) {
    GtkWindow* window = window_.get();
    gtk_window_set_title(window, spec.title.c_str());
    // Sizes are rounded and raised to at least 1; for example a spec width of 0.4 becomes lround
    // 0, then 1.
    gtk_window_set_default_size(window, std::max(1, static_cast<int>(std::lround(spec.inner_size.width))),
                                std::max(1, static_cast<int>(std::lround(spec.inner_size.height))));
    // Sets the minimum size hint only when the spec gives one; without it the window has no
    // minimum beyond GTK's own.
    if (spec.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
        geometry.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, spec.decorated ? TRUE : FALSE);
    // The icon is optional; with none from the backend, GTK's default is used.
    if (GdkPixbuf* icon = backend_.window_icon()) gtk_window_set_icon(window, icon);

    backend_.use_invoke_key(callbacks_.invoke_key);
    // The host is created with no opener, so its view uses the backend's web context; spec.label
    // names both the window and the view.
    host_ = std::make_unique<WebviewHost>(
        backend_, BridgeCallbacks{spec.label, callbacks_.on_ipc, callbacks_.on_new_window}, nullptr);
    gtk_container_add(GTK_CONTAINER(window), host_->widget());
    gtk_widget_show(host_->widget());

    // Each connection passes this as data and is kept in signals_, which the destructor clears
    // before destroying the window.
    auto connect = [&](const char* signal, GCallback handler) {
        signals_.emplace_back(window, g_signal_connect(window, signal, handler, this));
    };
    connect("delete-event", G_CALLBACK(on_delete));
    connect("configure-event", G_CALLBACK(on_configure));
    connect("focus-in-event", G_CALLBACK(on_focus_in));
    connect("focus-out-event", G_CALLBACK(on_focus_out));
    connect("window-state-event", G_CALLBACK(on_state));
    connect("destroy", G_CALLBACK(on_destroy));

    // An app-relative WebviewUrlApp target is turned into an address by app_content_url; any other
    // target gives its href.
    const std::string address = std::visit(
        [](const auto& target) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(target)>, WebviewUrlApp>) {
                return app_content_url(target.path);
            } else {
                return target.href();
            }
        },
        spec.url);
    host_->load(address);

    // A window built with visible false stays hidden until show() is called.
    if (spec.visible) gtk_widget_show_all(GTK_WIDGET(window));
}

// Handlers are disconnected first, so gtk_widget_destroy does not run on_destroy against a
// half-destroyed object. The window is destroyed only if its destroy signal has not already fired.
// The host is released after the window.
GtkWindowBackend::~GtkWindowBackend() {
    signals_.clear();
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
    host_.reset();
}

void GtkWindowBackend::emit(const WindowEvent& event) {
    // The listener may drop this window; hold the callback, not the object.
    auto on_event = callbacks_.on_event;
    // guarded runs the listener under the label "window event".
    if (on_event) guarded("window event", [&] { on_event(event); });
}

gboolean GtkWindowBackend::on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    const WindowEventCloseRequested request;
    // prevented is copied out before emit, so the flag can still be read if the listener drops
    // this window; returning TRUE stops GTK from destroying the window.
    const auto prevented = request.prevented;
    static_cast<GtkWindowBackend*>(data)->emit(request);
    return *prevented ? TRUE : FALSE;
}

gboolean GtkWindowBackend::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    const double scale = self->scale();
    // GTK reports logical pixels; for example width 640 at scale 2 becomes physical 1280.
    const PhysicalSize size{to_physical(event->width, scale), to_physical(event->height, scale)};
    // The event's x and y are the client area's origin (below the title bar of a window manager's frame); the
    // position reported is the frame's, as outer_position gives and set_position takes, so a saved position that is
    // restored puts the window where it was.
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    const PhysicalPosition position{static_cast<std::int32_t>(std::lround(x * scale)),
                                    static_cast<std::int32_t>(std::lround(y * scale))};
    // Both last values start empty, so the first configure event always emits Resized and Moved;
    // after that only real changes do.
    const bool resized = self->last_size_ != size;
    const bool moved = self->last_position_ != position;
    self->last_size_ = size;
    self->last_position_ = position;
    if (resized) self->emit(WindowEventResized{size});
    if (moved) self->emit(WindowEventMoved{position});
    // FALSE lets GTK's default configure handling run.
    return FALSE;
}

gboolean GtkWindowBackend::on_focus_in(GtkWidget* widget, GdkEventFocus* /*event*/, gpointer data) {
    // Focusing the window clears any urgency hint set by request_user_attention.
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    static_cast<GtkWindowBackend*>(data)->emit(WindowEventFocused{true});
    return FALSE;
}

gboolean GtkWindowBackend::on_focus_out(GtkWidget* /*widget*/, GdkEventFocus* /*event*/, gpointer data) {
    static_cast<GtkWindowBackend*>(data)->emit(WindowEventFocused{false});
    return FALSE;
}

gboolean GtkWindowBackend::on_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    // The flags are cached from each state event and read by is_minimized, is_maximized and
    // is_fullscreen, so they read false until the first state event arrives.
    const auto state = event->new_window_state;
    self->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void GtkWindowBackend::on_destroy(GtkWidget* /*widget*/, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    // The flag is set before the event goes out, so any call the listener makes already fails
    // through alive().
    self->destroyed_ = true;
    self->emit(WindowEventDestroyed{});
}

Result<> GtkWindowBackend::alive() const {
    if (destroyed_) return fail("the window was destroyed");
    return {};
}

double GtkWindowBackend::scale() const {
    // GTK's scale factor is an integer; it is raised to at least 1 so the logical and physical
    // conversions never divide by zero.
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())));
}

Result<> GtkWindowBackend::show() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_show(GTK_WIDGET(window_.get()));
    return {};
}

Result<> GtkWindowBackend::hide() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_hide(GTK_WIDGET(window_.get()));
    return {};
}

Result<> GtkWindowBackend::unminimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_deiconify(window_.get());
    return {};
}

Result<> GtkWindowBackend::minimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_iconify(window_.get());
    return {};
}

Result<> GtkWindowBackend::set_focus() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_present(window_.get());
    return {};
}

Result<> GtkWindowBackend::maximize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_maximize(window_.get());
    return {};
}

Result<> GtkWindowBackend::unmaximize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_unmaximize(window_.get());
    return {};
}

Result<> GtkWindowBackend::set_fullscreen(bool fullscreen) {
    if (auto ok = alive(); !ok) return ok;
    if (fullscreen) {
        gtk_window_fullscreen(window_.get());
    } else {
        gtk_window_unfullscreen(window_.get());
    }
    return {};
}

Result<> GtkWindowBackend::set_decorations(bool decorated) {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_set_decorated(window_.get(), decorated ? TRUE : FALSE);
    return {};
}

Result<> GtkWindowBackend::set_size(PhysicalSize size) {
    if (auto ok = alive(); !ok) return ok;
    const double factor = scale();
    // Converted to logical and raised to at least 1; for example 1603 × 1 physical at scale 2
    // gives 802 × 1.
    gtk_window_resize(window_.get(), std::max(1, to_logical(size.width, factor)),
                      std::max(1, to_logical(size.height, factor)));
    return {};
}

Result<> GtkWindowBackend::set_position(PhysicalPosition position) {
    if (auto ok = alive(); !ok) return ok;
    const double factor = scale();
    // Positions are not clamped, so a negative physical position gives a negative logical one.
    gtk_window_move(window_.get(), to_logical(position.x, factor), to_logical(position.y, factor));
    return {};
}

Result<> GtkWindowBackend::request_user_attention(std::optional<UserAttention> kind) {
    if (auto ok = alive(); !ok) return ok;
    // Any kind sets the urgency hint, and nullopt clears it; the kind's value makes no difference.
    gtk_window_set_urgency_hint(window_.get(), kind ? TRUE : FALSE);
    return {};
}

Result<> GtkWindowBackend::set_badge_count(std::optional<std::int64_t> count) {
    if (auto ok = alive(); !ok) return ok;
    // The badge is set through the backend, and its result is returned as it is.
    return backend_.set_badge(count);
}

Result<> GtkWindowBackend::navigate(const url::Url& address) {
    if (auto ok = alive(); !ok) return ok;
    host_->load(address.href());
    return {};
}

Result<bool> GtkWindowBackend::is_focused() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    // A destroyed window gives the error from alive() rather than a boolean.
    return gtk_window_is_active(window_.get()) != FALSE;
}

Result<bool> GtkWindowBackend::is_visible() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    return gtk_widget_get_visible(GTK_WIDGET(window_.get())) != FALSE;
}

Result<bool> GtkWindowBackend::is_minimized() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    return minimized_;
}

Result<bool> GtkWindowBackend::is_maximized() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    return maximized_;
}

Result<bool> GtkWindowBackend::is_fullscreen() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    return fullscreen_;
}

Result<bool> GtkWindowBackend::is_decorated() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    return gtk_window_get_decorated(window_.get()) != FALSE;
}

Result<PhysicalSize> GtkWindowBackend::inner_size() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    int width = 0;
    int height = 0;
    // gtk_window_get_size gives the logical client size, scaled here the same way on_configure
    // scales its sizes.
    gtk_window_get_size(window_.get(), &width, &height);
    const double factor = scale();
    return PhysicalSize{to_physical(width, factor), to_physical(height, factor)};
}

Result<PhysicalPosition> GtkWindowBackend::outer_position() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    int x = 0;
    int y = 0;
    // The frame position, read and scaled as in on_configure, so it matches what Moved events
    // report.
    gtk_window_get_position(window_.get(), &x, &y);
    const double factor = scale();
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(x * factor)),
                            static_cast<std::int32_t>(std::lround(y * factor))};
}

Result<double> GtkWindowBackend::scale_factor() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    return scale();
}

Result<std::vector<Monitor>> GtkWindowBackend::available_monitors() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
    std::vector<Monitor> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        if (monitor == nullptr) continue;
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        // Each monitor is scaled by its own factor, at least 1, not by this window's; a null
        // monitor is skipped.
        const double factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
        monitors.push_back(Monitor{{static_cast<std::int32_t>(std::lround(geometry.x * factor)),
                                    static_cast<std::int32_t>(std::lround(geometry.y * factor))},
                                   {to_physical(geometry.width, factor), to_physical(geometry.height, factor)},
                                   factor});
    }
    return monitors;
}

Result<std::string> GtkWindowBackend::url() {
    if (auto ok = alive(); !ok) return std::unexpected(ok.error());
    const gchar* address = webkit_web_view_get_uri(host_->view());
    // A view with no address yet gives an empty string.
    return std::string(address != nullptr ? address : "");
}

Result<> GtkWindowBackend::send_channel_message(std::uint32_t channel, const std::string& message) {
    if (auto ok = alive(); !ok) return ok;
    // GVariant strings must be valid UTF-8, so invalid text is refused here before a message is
    // built from it.
    if (g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr) == FALSE) {
        return fail("a channel message must be UTF-8 text");
    }
    host_->send_channel_message(channel, message);
    return {};
}

// --- PopupWindow ---

PopupWindow::PopupWindow(GtkBackend& backend, std::uint64_t id, WebviewHost& opener, BridgeCallbacks callbacks)
    : backend_(backend),
      id_(id),
      window_(ref_object(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)))),
      host_(std::make_unique<WebviewHost>(backend, std::move(callbacks), &opener)) {
    GtkWindow* window = window_.get();
    // A fixed default size applies until on_ready_to_show learns the page's requested geometry.
    gtk_window_set_default_size(window, 800, 600);
    if (GdkPixbuf* icon = backend_.window_icon()) gtk_window_set_icon(window, icon);
    gtk_container_add(GTK_CONTAINER(window), host_->widget());
    gtk_widget_show(host_->widget());

    WebKitWebView* view = host_->view();
    // Ready-to-show and close come from the view; destroy comes from the window and reports the
    // pop-up as gone.
    signals_.emplace_back(view, g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), this));
    signals_.emplace_back(view, g_signal_connect(view, "close", G_CALLBACK(on_close), this));
    signals_.emplace_back(window, g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this));
}

PopupWindow::~PopupWindow() {
    signals_.clear();
    GtkWidget* window = GTK_WIDGET(window_.get());
    // Checks gtk_widget_in_destruction, since the window may already be on its way out, as after
    // on_close; handlers are cleared first so on_destroy does not fire here.
    if (!gtk_widget_in_destruction(window)) gtk_widget_destroy(window);
    host_.reset();
}

void PopupWindow::on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<PopupWindow*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // Only a positive width and height from the page's window properties replace the 800 by 600
    // default.
    if (geometry.width > 0 && geometry.height > 0) {
        gtk_window_set_default_size(self->window_.get(), geometry.width, geometry.height);
    }
    gtk_window_present(self->window_.get());
}

void PopupWindow::on_close(WebKitWebView* /*view*/, gpointer data) {
    // Destroying the window fires on_destroy, which reports this pop-up through on_gone_.
    gtk_widget_destroy(GTK_WIDGET(static_cast<PopupWindow*>(data)->window_.get()));
}

void PopupWindow::on_destroy(GtkWidget* /*widget*/, gpointer data) {
    auto* self = static_cast<PopupWindow*>(data);
    // Drops this pop-up; nothing of it is touched afterwards.
    auto on_gone = self->on_gone_;
    const auto id = self->id_;
    if (on_gone) guarded("pop-up clean-up", [&] { on_gone(id); });
}

}  // namespace quarn::gtk
