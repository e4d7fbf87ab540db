/*
 * Drives the headless backend from tests: each function finds the HeadlessBackend behind an app
 * handle, plays a user or system action or reads recorded state, and many actions then pump the
 * task queue so their effects are visible on return. Queue state is guarded by queue_mutex and
 * queue_ready, notification state by notification_mutex and notification_changed, which lets
 * answers and waits cross threads. Calls are answered through a shared slot that the respond
 * callback fills.
 */
#include "quarn/headless.h"

#include "headless_backend.h"

namespace quarn::headless {
namespace {

// A reference dynamic_cast throws std::bad_cast when the app was built on another backend.
HeadlessBackend& backend_of(const AppHandle& app) { return dynamic_cast<HeadlessBackend&>(*app.inner()->backend); }

// Null for an unknown label, which the user_ functions treat as a no-op apart from pumping.
HeadlessWindow* window_of(const AppHandle& app, std::string_view label) {
    auto& windows = backend_of(app).windows;
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second;
}

HeadlessTray* tray_of(const AppHandle& app, std::string_view id) {
    auto& trays = backend_of(app).trays;
    auto found = trays.find(id);
    return found == trays.end() ? nullptr : found->second;
}

}  // namespace

void start(const App& app, RunEventHandler on_event) {
    auto inner = app.handle().inner();
    inner->on_run_event = std::move(on_event);
    // on_ready is queued rather than called, so it runs inside the pump below with the handler
    // already stored.
    backend_of(app.handle()).run_task([&inner] { inner->on_ready(); });
    pump(app.handle());
}

void pump(const AppHandle& app) {
    // Repeats drain until it returns false, so tasks queued while draining also run.
    while (backend_of(app).drain()) {
    }
}

bool pump_until(const AppHandle& app, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& backend = backend_of(app);
    for (;;) {
        pump(app);
        if (done()) return true;
        std::unique_lock lock(backend.queue_mutex);
        // The deadline is checked after done(), so work finished exactly at the deadline still
        // counts; a zero timeout pumps once and checks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits for a queued task but at most 10 ms, so done() is checked again even when its
        // condition changes without anything being queued.
        backend.queue_ready.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
                                       [&] { return !backend.queue.empty(); });
    }
}

std::optional<int> exit_code(const AppHandle& app) { return app.inner()->exit_code; }

std::vector<std::vector<std::string>> restarts(const AppHandle& app) {
    auto& backend = backend_of(app);
    std::scoped_lock lock(backend.queue_mutex);
    // Returns a copy taken under queue_mutex.
    return backend.restarts;
}

void post_run_event(const AppHandle& app, const RunEvent& event) {
    auto inner = app.inner();
    (void)app.run_on_main_thread([inner, event] { inner->emit_run_event(event); });
    // The pump runs whatever run_on_main_thread queued before this returns.
    pump(app);
}

void request_quit(const AppHandle& app) {
    auto& backend = backend_of(app);
    // Without a system_quit handler this only pumps.
    if (backend.system_quit) backend.system_quit();
    pump(app);
}

std::optional<WindowRecord> window(const AppHandle& app, std::string_view label) {
    auto* found = window_of(app, label);
    if (!found) return std::nullopt;
    return found->state;
}

std::vector<std::string> window_labels(const AppHandle& app) {
    std::vector<std::string> labels;
    for (auto& [label, window] : backend_of(app).windows) labels.push_back(label);
    return labels;
}

void user_close(const AppHandle& app, std::string_view label) {
    auto* found = window_of(app, label);
    if (!found) return;
    WindowEventCloseRequested request;
    found->callbacks.on_event(request);
    // If the close handler prevented it, the window stays and no Destroyed event follows.
    if (!*request.prevented) {
        // Callbacks are copied so Destroyed is delivered through a copy that outlives the window
        // record if the handler removes it.
        auto callbacks = found->callbacks;
        callbacks.on_event(WindowEventDestroyed{});
    }
    pump(app);
}

void user_minimize(const AppHandle& app, std::string_view label) {
    if (auto* found = window_of(app, label)) {
        // Minimizing also drops focus, and the only event sent is Focused(false).
        found->state.minimized = true;
        found->state.focused = false;
        found->callbacks.on_event(WindowEventFocused{false});
    }
    pump(app);
}

void user_set_focus(const AppHandle& app, std::string_view label, bool focused) {
    if (auto* found = window_of(app, label)) {
        found->state.focused = focused;
        found->callbacks.on_event(WindowEventFocused{focused});
    }
    pump(app);
}

void user_move(const AppHandle& app, std::string_view label, PhysicalPosition position) {
    if (auto* found = window_of(app, label)) {
        found->state.position = position;
        found->callbacks.on_event(WindowEventMoved{position});
    }
    pump(app);
}

void user_resize(const AppHandle& app, std::string_view label, PhysicalSize size) {
    if (auto* found = window_of(app, label)) {
        found->state.size = size;
        found->callbacks.on_event(WindowEventResized{size});
    }
    pump(app);
}

std::optional<NewWindowResponse> request_new_window(const AppHandle& app, std::string_view label,
                                                    std::string_view address) {
    auto* found = window_of(app, label);
    if (!found) return std::nullopt;
    auto parsed = url::Url::parse(address);
    // An unparsable address still reaches the handler, as about:blank.
    if (!parsed) parsed = url::Url::parse("about:blank");
    auto response = found->callbacks.on_new_window(*parsed, NewWindowFeatures{});
    pump(app);
    return response;
}

// Replaces the list without pumping.
void set_monitors(const AppHandle& app, std::vector<Monitor> monitors) { backend_of(app).monitors = std::move(monitors); }

void fail_operation(const AppHandle& app, std::string_view label, std::string operation) {
    // The operation name is recorded for the window; unknown labels are ignored.
    if (auto* found = window_of(app, label)) found->failing.insert(std::move(operation));
}

namespace {

IpcRequest call_request(const AppHandle& app, const Call& call) {
    IpcRequest request;
    request.window_label = call.window_label;
    request.webview_label = call.webview_label;
    request.page_url = call.page_url;
    request.origin_header = call.origin_header;
    request.over_bridge_scheme = call.over_bridge_scheme;
    // Without its own key the call uses the app's invoke key.
    request.invoke_key = call.invoke_key.value_or(app.inner()->invoke_key);
    request.command = call.command;
    // raw_body takes precedence over args when both are set.
    if (call.raw_body) {
        request.body = *call.raw_body;
    } else {
        request.body = call.args;
    }
    return request;
}

}  // namespace

std::optional<CallOutcome> invoke(const AppHandle& app, const Call& call) {
    // A zero timeout pumps once without waiting, so a command answered later off the main thread
    // yields nullopt.
    return invoke_and_wait(app, call, std::chrono::milliseconds(0));
}

std::optional<CallOutcome> invoke_and_wait(const AppHandle& app, const Call& call, std::chrono::milliseconds timeout) {
    struct Answer {
        std::mutex mutex;
        std::optional<CallOutcome> outcome;
    };
    // The answer is shared with respond, which may run after this function returns or on another
    // thread; hence the mutex.
    auto answer = std::make_shared<Answer>();
    IpcRequest request = call_request(app, call);
    request.respond = [answer](bool ok, const nlohmann::ordered_json& value) {
        const std::scoped_lock lock(answer->mutex);
        // The value is stored both as JSON and as its dumped text.
        answer->outcome = CallOutcome{ok, nlohmann::json(value), value.dump()};
    };
    app.inner()->handle_ipc(std::move(request));
    const auto answered = [&] {
        const std::scoped_lock lock(answer->mutex);
        return answer->outcome.has_value();
    };
    if (timeout.count() == 0) {
        pump(app);
    } else {
        (void)pump_until(app, answered, timeout);
    }
    const std::scoped_lock lock(answer->mutex);
    // nullopt when no reply arrived by the time the pump or the timeout ended.
    return answer->outcome;
}

std::string invoke_key(const AppHandle& app) { return app.inner()->invoke_key; }

std::vector<NotificationRecord> notifications(const AppHandle& app) {
    auto& backend = backend_of(app);
    std::scoped_lock lock(backend.notification_mutex);
    auto records = backend.notifications;
    // answered is derived from the answers map at read time rather than stored.
    for (auto& record : records) record.answered = backend.answers.contains(record.id);
    return records;
}

bool wait_for_notifications(const AppHandle& app, std::size_t count, std::chrono::milliseconds timeout) {
    auto& backend = backend_of(app);
    std::unique_lock lock(backend.notification_mutex);
    // True once at least count notifications were recorded; false if the timeout passes first.
    return backend.notification_changed.wait_for(lock, timeout, [&] { return backend.notifications.size() >= count; });
}

void answer_notification(const AppHandle& app, std::size_t id, NotificationResponse response) {
    auto& backend = backend_of(app);
    std::scoped_lock lock(backend.notification_mutex);
    backend.answers[id] = response;
    // Wakes wait_for_notifications and any other waiter on notification_changed.
    backend.notification_changed.notify_all();
}

void fail_notifications(const AppHandle& app, bool fail_all) {
    auto& backend = backend_of(app);
    std::scoped_lock lock(backend.notification_mutex);
    backend.notifications_fail = fail_all;
}

std::optional<std::string> notification_identity(const AppHandle& app) {
    auto& backend = backend_of(app);
    std::scoped_lock lock(backend.notification_mutex);
    return backend.identity;
}

std::optional<TrayRecord> tray(const AppHandle& app, std::string_view id) {
    auto* found = tray_of(app, id);
    if (!found) return std::nullopt;
    const auto& spec = found->spec;
    TrayRecord record;
    record.id = spec.id;
    record.tooltip = spec.tooltip;
    record.title = spec.title;
    // Icon size is filled only when an icon is set; otherwise the record keeps its defaults.
    if (spec.icon) {
        record.icon_width = spec.icon->width;
        record.icon_height = spec.icon->height;
    }
    record.icon_as_template = spec.icon_as_template;
    record.show_menu_on_left_click = spec.show_menu_on_left_click;
    if (spec.menu) {
        for (const auto& item : spec.menu->items()) {
            // Each item must be backed by HeadlessMenuItem or the cast throws std::bad_cast.
            record.menu.push_back(dynamic_cast<HeadlessMenuItem&>(*item.inner()->backend).record);
        }
    }
    return record;
}

void choose_menu_item(const AppHandle& app, std::string_view tray_id, std::string_view item_id) {
    auto* found = tray_of(app, tray_id);
    if (!found || !found->spec.menu) return;
    for (const auto& item : found->spec.menu->items()) {
        // Only the first item with a matching id is chosen; an unknown id still pumps.
        if (item.id() != item_id) continue;
        auto& menu_item = dynamic_cast<HeadlessMenuItem&>(*item.inner()->backend);
        // A click on a check item flips its mark before the program hears of it, as desktop menus do.
        if (menu_item.record.kind == MenuItemKind::Check) menu_item.record.checked = !menu_item.record.checked;
        // The activation is queued and runs in the pump below, after the mark has flipped.
        backend_of(app).run_task(menu_item.on_activate);
        break;
    }
    pump(app);
}

void send_tray_icon_event(const AppHandle& app, std::string_view tray_id, const TrayIconEvent& event) {
    // The event goes straight to the tray's callback, then the pump runs whatever it queued.
    if (auto* found = tray_of(app, tray_id)) found->callbacks.on_icon_event(event);
    pump(app);
}

// Adds what to the backend's failing_builds, without pumping.
void fail_build(const AppHandle& app, std::string what) { backend_of(app).failing_builds.insert(std::move(what)); }

// Returns a copy of the addresses the backend recorded as opened.
std::vector<std::string> opened_urls(const AppHandle& app) { return backend_of(app).opened; }

}  // namespace quarn::headless
