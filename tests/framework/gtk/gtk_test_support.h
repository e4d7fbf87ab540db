// Helpers of the GTK backend tests: a page fixture, pumping the GLib loop, finding native windows, a tiny HTTP
// server on 127.0.0.1 and a notification server on the session bus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quarn/context.h"

namespace quarn::gtk::testing {

inline constexpr const char* kIdentifier = "com.harlume.gtktest";

class PageAssets final : public AssetProvider {
public:
    explicit PageAssets(std::map<std::string, std::string> files) : files_(files.begin(), files.end()) {}
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
    [[nodiscard]] std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override {
        return {};
    }
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view /*key*/) const override { return {}; }

private:
    std::map<std::string, std::string, std::less<>> files_;
};

// A context with these pages, a 2 x 2 window icon, and local commands left unchecked.
[[nodiscard]] Context make_context(std::map<std::string, std::string> pages);

// Iterates the default main context until `done` holds; false when `timeout` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Iterates for a while (to see that something does not happen).
void pump_for(std::chrono::milliseconds duration);

// The visible toplevel GTK window with this title ("" for none), if any.
[[nodiscard]] GtkWindow* find_window(const std::string& title);
[[nodiscard]] WebKitWebView* web_view_of(GtkWindow* window);
// Runs a script in the view (as the user would, so pop-ups are allowed) and gives its result as JSON text; nullopt
// when it fails or gives no answer within `timeout` (an answer that comes later is dropped).
[[nodiscard]] std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Answers GET requests on 127.0.0.1 from a fixed table of paths (the query is ignored); records the paths asked for.
class HttpServer {
public:
    struct Page {
        std::string content_type;
        std::string body;
    };
    explicit HttpServer(std::map<std::string, Page> pages);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    void serve();

    std::map<std::string, Page> pages_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// org.freedesktop.Notifications on its own connection and thread: records Notify calls and lets the test answer
// them as the user would (a click on the notification, or a dismissal).
class NotificationServer {
public:
    struct Shown {
        std::uint32_t id = 0;
        std::string app_name;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::optional<std::string> sound_name;
        std::optional<std::string> desktop_entry;
    };
    // The server's capabilities as GetCapabilities reports them.
    explicit NotificationServer(std::vector<std::string> capabilities = {"actions", "body", "body-markup", "sound"});
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    [[nodiscard]] bool ready() const { return owned_; }
    [[nodiscard]] std::vector<Shown> shown() const;
    void click(std::uint32_t id);
    void dismiss(std::uint32_t id);

private:
    static void on_method(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    void emit(const char* signal, GVariant* parameters);

    std::vector<std::string> capabilities_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::atomic<bool> owned_{false};
    std::string client_;
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::thread thread_;
};

}  // namespace quarn::gtk::testing
