/*
 * Test scaffolding for the GTK backend, built on GLib, WebKitGTK and plain sockets. The pump
 * helpers drive the default main context until a condition holds or a deadline passes, and
 * evaluate relies on them to wait for an asynchronous script result. HttpServer answers loopback
 * requests on its own thread. NotificationServer owns a private session-bus connection and a GLib
 * loop on its own thread. It records Notify calls under a mutex and lets the test thread emit the
 * user's replies as signals.
 */
#include "gtk_test_support.h"

#include <array>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::gtk::testing {

// The std::less<> comparator on files_ lets find take the string_view without building a
// std::string. Each hit returns a fresh byte copy of the stored text, and a missing key gives
// nullopt.
std::optional<std::vector<std::uint8_t>> PageAssets::get(std::string_view key) const {
    auto found = files_.find(key);
    if (found == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
}

Context make_context(std::map<std::string, std::string> pages) {
    // Sixteen bytes for a 2 x 2 image, so four bytes per pixel.
    static constexpr std::array<std::uint8_t, 16> icon{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
    Context context;
    context.config.product_name = "Harlume test";
    context.config.identifier = kIdentifier;
    context.assets = std::make_unique<PageAssets>(std::move(pages));
    context.default_window_icon = Image{icon, 2, 2};
    context.authority.check_app_commands = false;
    return context;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration never blocks. When it dispatched nothing, the 1 ms sleep keeps the loop
        // from spinning a core while it waits.
        if (g_main_context_iteration(nullptr, FALSE) == FALSE) g_usleep(1000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    (void)pump_until([until] { return std::chrono::steady_clock::now() > until; }, duration * 2);
}

GtkWindow* find_window(const std::string& title) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* entry = toplevels; entry != nullptr; entry = entry->next) {
        auto* window = static_cast<GtkWindow*>(entry->data);
        const gchar* text = gtk_window_get_title(window);
        // The loop keeps scanning after a match, so when several visible windows share a title,
        // the last one in GTK's list is returned.
        if (title == (text != nullptr ? text : "") && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
    }
    // Only the list is freed; the windows themselves are left untouched.
    g_list_free(toplevels);
    return found;
}

WebKitWebView* web_view_of(GtkWindow* window) {
    // Only a WebKitWebView placed directly as the window's bin child is found. A null window, an
    // empty window or any other child gives null.
    GtkWidget* child = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script,
                                    std::chrono::milliseconds timeout) {
    // The answer may come after the wait below has given up: the callback owns its share of the state, so a late
    // answer writes into memory that still exists.
    struct State {
        bool done = false;
        std::optional<std::string> result;
    };
    auto state = std::make_shared<State>();
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The heap shared_ptr handed in as user data is adopted here and freed when the
            // callback returns, which drops the callback's share of State.
            const std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(data));
            State& target = **owned;
            // done is set before the result is checked, so a failed evaluation also ends the wait,
            // leaving result as nullopt.
            target.done = true;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value == nullptr) return;
            gchar* json = jsc_value_to_json(value, 0);
            // A non-null value whose JSON conversion yields null is reported as the text
            // "undefined".
            target.result = json != nullptr ? std::string(json) : std::string("undefined");
            g_free(json);
            g_object_unref(value);
        },
        new std::shared_ptr<State>(state));
    // A late answer can only arrive through a later iteration of the default context, and it lands
    // in the still-shared State that nobody reads.
    if (!pump_until([&] { return state->done; }, timeout)) return std::nullopt;
    return state->result;
}

// --- HttpServer ---

HttpServer::HttpServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    // The zeroed address leaves the port at 0, so bind takes a free port chosen by the kernel, and
    // getsockname reads it back.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, so serve sees pages_, listener_ and port_ already set.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // serve polls with a 50 ms timeout, so join returns once the current poll or request finishes.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> HttpServer::requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
}

void HttpServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The bounded poll lets the loop recheck stopping_ even when no client connects.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        std::array<char, 4096> buffer{};
        // Reading stops at the blank line ending the headers, or at EOF or an error. Any request
        // body is not read, and a truncated request is still parsed.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto count = ::read(client, buffer.data(), buffer.size());
            if (count <= 0) break;
            request.append(buffer.data(), static_cast<std::size_t>(count));
        }
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        // For "GET /a?b HTTP/1.1" the spaces sit at 3 and 8, giving substr(4, 4) = "/a?b". With no
        // second space the length wraps large and the target runs to the end of the text.
        std::string target = first_space == std::string::npos ? "" : request.substr(first_space + 1, second_space - first_space - 1);
        {
            std::scoped_lock lock(mutex_);
            // Every target is recorded, including those that end in a 404.
            requests_.push_back(target);
        }
        // "/a?b" is looked up as "/a"; a target without '?' is used whole.
        const auto found = pages_.find(target.substr(0, target.find('?')));
        std::string response;
        if (found == pages_.end()) {
            response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            response = "HTTP/1.1 200 OK\r\nContent-Type: " + found->second.content_type +
                       "\r\nContent-Length: " + std::to_string(found->second.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + found->second.body;
        }
        (void)::write(client, response.data(), response.size());
        ::close(client);
    }
}

// --- NotificationServer ---

namespace {

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

NotificationServer::NotificationServer(std::vector<std::string> capabilities) : capabilities_(std::move(capabilities)) {
    std::mutex started_mutex;
    std::condition_variable started;
    bool up = false;
    // The lambda captures the constructor's locals by reference. That is valid only because the
    // constructor blocks below until up is set.
    thread_ = std::thread([&] {
        context_ = g_main_context_new();
        // Pushing the private context makes the object registration and the later method calls
        // dispatch on this thread, not on the test's main context.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address != nullptr) {
            // A separate connection rather than the shared session-bus singleton. The message-bus
            // flag performs the bus handshake so RequestName can be sent.
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        if (connection_ != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
            static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // A reply of 1 means primary owner in the D-Bus RequestName answers. Any other
                // answer, a missing bus or a failed call leaves ready() false.
                owned_ = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            std::scoped_lock lock(started_mutex);
            up = true;
        }
        // Once the constructor returns, connection_ and owned_ are settled for the test thread,
        // even when the bus could not be reached and the loop runs idle.
        started.notify_one();
        g_main_loop_run(loop_);
        // Cleanup runs on the server thread after the destructor's quit, in reverse order of
        // setup.
        if (connection_ != nullptr) g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    });
    std::unique_lock lock(started_mutex);
    started.wait(lock, [&] { return up; });
}

NotificationServer::~NotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
}

void NotificationServer::on_method(GDBusConnection* /*connection*/, const gchar* sender, const gchar* /*path*/,
                                   const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
        std::vector<const gchar*> capabilities;
        for (const auto& capability : self->capabilities_) capabilities.push_back(capability.c_str());
        capabilities.push_back(nullptr);
        // The vector ends in null because the ^as conversion reads a null-terminated string array.
        // The pointers borrow from capabilities_, which lives as long as the server.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities.data()));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "harlume", "1", "1.2"));
    } else if (name == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
        const gchar* app_name = nullptr;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The &s strings are borrowed from parameters and copied into Shown before the call
        // returns. @a{sv} yields a new reference, released below. The replaces id and timeout are
        // read but not used.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        Shown shown;
        shown.app_name = app_name;
        shown.summary = summary;
        shown.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
        g_variant_iter_free(actions);
        const gchar* sound = nullptr;
        // A hint that is absent or not a string leaves the optional empty.
        if (g_variant_lookup(hints, "sound-name", "&s", &sound)) shown.sound_name = sound;
        const gchar* desktop_entry = nullptr;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &desktop_entry)) shown.desktop_entry = desktop_entry;
        g_variant_unref(hints);
        {
            std::scoped_lock lock(self->mutex_);
            // Ids are 1-based and follow arrival order: the third Notify gets 3.
            shown.id = static_cast<std::uint32_t>(self->shown_.size() + 1);
            self->client_ = sender;
            self->shown_.push_back(shown);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

std::vector<NotificationServer::Shown> NotificationServer::shown() const {
    std::scoped_lock lock(mutex_);
    return shown_;
}

void NotificationServer::emit(const char* signal, GVariant* parameters) {
    // A null destination broadcasts the signal, so any client listening for it receives it.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, parameters, nullptr);
    // The flush makes sure the signal has been sent before the test goes on to wait for its
    // effect.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void NotificationServer::click(std::uint32_t id) {
    // As servers do: the action, then the close that follows it.
    emit("ActionInvoked", g_variant_new("(us)", id, "default"));
    // Reason 2 is the notification spec's code for a dismissal by the user, here used for both the
    // click and the dismissal.
    emit("NotificationClosed", g_variant_new("(uu)", id, 2U));
}

void NotificationServer::dismiss(std::uint32_t id) { emit("NotificationClosed", g_variant_new("(uu)", id, 2U)); }

}  // namespace quarn::gtk::testing
