// Test API of the headless backend: no display; it records what the program asked of windows, menus and the tray,
// and lets a test act as the user (close, minimize, focus, menu choices, tray clicks, notification answers, page
// commands) and as the system (run events), then pump the loop on the test's own (main) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/app.h"
#include "quarn/notification.h"
#include "quarn/tray.h"
#include "quarn/window.h"

namespace quarn::headless {

struct WindowRecord {
    std::string label;
    std::string title;
    std::string url;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    PhysicalSize size;
    PhysicalPosition position;
    std::optional<LogicalSize> min_size;
    std::optional<std::int64_t> badge;              // nullopt: no badge
    std::vector<std::optional<UserAttention>> attention_requests;
    std::vector<std::string> navigations;
    std::vector<std::pair<std::uint32_t, std::string>> channel_messages;  // (channel, JSON text) as delivered
    std::vector<std::string> operations;            // "show", "hide", "unminimize", "set_focus", ... in order
    std::vector<bool> operation_on_main_thread;     // one entry per operation
};

struct MenuItemRecord {
    std::string id;
    MenuItemKind kind = MenuItemKind::Plain;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

struct TrayRecord {
    std::string id;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::uint32_t icon_width = 0, icon_height = 0;
    bool icon_as_template = false;
    bool show_menu_on_left_click = false;
    std::vector<MenuItemRecord> menu;  // in display order
};

struct NotificationRecord {
    std::size_t id = 0;
    NotificationOptions options;
    bool answered = false;
};

// Starts the application without blocking: emits Ready and runs the setup hook, as the event loop would.
void start(const App& app, RunEventHandler on_event);
// Runs every task posted to the main thread until the queue is empty (the calling thread is the main thread).
void pump(const AppHandle& app);
// Pumps until `done` holds or `timeout` passes; true when it held.
bool pump_until(const AppHandle& app, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The exit code once the program asked the loop to end.
[[nodiscard]] std::optional<int> exit_code(const AppHandle& app);

// A restart ends the run where exec would replace the process: the backend records it (with the arguments the new
// program would get) and unwinds the restarting thread with this exception, which the loop's own calls catch.
struct Restarted {};
[[nodiscard]] std::vector<std::vector<std::string>> restarts(const AppHandle& app);

// The system: a run event (Reopen, ...), or its request to quit (as at logout).
void post_run_event(const AppHandle& app, const RunEvent& event);
void request_quit(const AppHandle& app);

// Windows.
[[nodiscard]] std::optional<WindowRecord> window(const AppHandle& app, std::string_view label);
[[nodiscard]] std::vector<std::string> window_labels(const AppHandle& app);
void user_close(const AppHandle& app, std::string_view label);
void user_minimize(const AppHandle& app, std::string_view label);
void user_set_focus(const AppHandle& app, std::string_view label, bool focused);
void user_move(const AppHandle& app, std::string_view label, PhysicalPosition position);
void user_resize(const AppHandle& app, std::string_view label, PhysicalSize size);
// A page of `label` asks for a new window; answers what the program's handler decided.
[[nodiscard]] std::optional<NewWindowResponse> request_new_window(const AppHandle& app, std::string_view label,
                                                                  std::string_view address);
void set_monitors(const AppHandle& app, std::vector<Monitor> monitors);
// Makes the next operations of this kind fail ("show", "hide", "is_focused", "set_badge_count", ...).
void fail_operation(const AppHandle& app, std::string_view label, std::string operation);

// Page commands. `page_url` is the address of the calling page as the native side knows it.
struct CallOutcome {
    bool ok = false;
    nlohmann::json value;
    std::string text{};  // the answer as the page gets it: JSON text with the object keys in the order sent
};
struct Call {
    std::string window_label = "main";
    std::string webview_label = "main";
    std::string page_url = "quarn://localhost/index.html";
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::optional<std::vector<std::uint8_t>> raw_body;  // a bytes payload instead of a JSON object
    std::optional<std::string> invoke_key;              // default: the right key
    bool over_bridge_scheme = false;
    std::optional<std::string> origin_header;
};
// Makes the call, pumps the loop, and gives the answer; nullopt when the call was not answered (discarded).
[[nodiscard]] std::optional<CallOutcome> invoke(const AppHandle& app, const Call& call);
// The same for a command that answers later, from another thread: pumps until the answer comes or `timeout` passes.
[[nodiscard]] std::optional<CallOutcome> invoke_and_wait(const AppHandle& app, const Call& call,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
[[nodiscard]] std::string invoke_key(const AppHandle& app);

// Notifications: each shown notification waits until the test answers it.
[[nodiscard]] std::vector<NotificationRecord> notifications(const AppHandle& app);
bool wait_for_notifications(const AppHandle& app, std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
void answer_notification(const AppHandle& app, std::size_t id, NotificationResponse response);
// Makes every later notification fail with an error of the facility.
void fail_notifications(const AppHandle& app, bool fail);
[[nodiscard]] std::optional<std::string> notification_identity(const AppHandle& app);

// Tray and menus.
[[nodiscard]] std::optional<TrayRecord> tray(const AppHandle& app, std::string_view id);
void choose_menu_item(const AppHandle& app, std::string_view tray_id, std::string_view item_id);
void send_tray_icon_event(const AppHandle& app, std::string_view tray_id, const TrayIconEvent& event);
// Makes building menu items, menus or trays fail ("menu_item", "menu", "tray").
void fail_build(const AppHandle& app, std::string what);

// Addresses handed to the URL opener, in order.
[[nodiscard]] std::vector<std::string> opened_urls(const AppHandle& app);

}  // namespace quarn::headless
