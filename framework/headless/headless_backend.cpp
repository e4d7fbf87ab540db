/*
 * Implements a display-less backend that records what the program asks of windows, menus, trays,
 * notifications and address opening, so tests can inspect it afterwards. Windows and trays
 * register their address in the backend's maps when created and remove it when destroyed. Window
 * operations go through record, which logs the operation name and whether it ran on the main
 * thread, then fails if the test named it in that window's failing set; each operation changes
 * state only on success. Tasks reach the main thread through a mutex-guarded queue that run drains
 * until quit, and restarts unwind with Restarted, which run_task absorbs.
 */
#include "headless_backend.h"

namespace quarn::headless {

// --- windows ---

HeadlessWindow::HeadlessWindow(HeadlessBackend& owner, const WebviewWindowBuilder::Spec& spec,
                               detail::WindowCallbacks window_callbacks)
    : backend(owner), callbacks(std::move(window_callbacks)) {
    state.label = spec.label;
    state.title = spec.title;
    if (const auto* app_page = std::get_if<WebviewUrlApp>(&spec.url)) {
        state.url = "quarn://localhost/" + (app_page->path.starts_with('/') ? app_page->path.substr(1) : app_page->path);
    } else {
        state.url = std::get<url::Url>(spec.url).href();
    }
    state.visible = spec.visible;
    state.decorated = spec.decorated;
    // The spec's width and height are narrowed to 32-bit unsigned values to build the stored size.
    state.size = {static_cast<std::uint32_t>(spec.inner_size.width), static_cast<std::uint32_t>(spec.inner_size.height)};
    state.min_size = spec.min_inner_size;
}

HeadlessWindow::~HeadlessWindow() {
    // Erases only when the map still points at this window: a later window with the same label
    // overwrites the entry in create_window, and destroying the older one must not drop the newer
    // registration.
    if (auto found = backend.windows.find(state.label); found != backend.windows.end() && found->second == this) {
        backend.windows.erase(found);
    }
}

HeadlessTray::~HeadlessTray() {
    // The same guard as the window destructor, keyed by tray id, so a replaced tray leaves its
    // successor registered.
    if (auto found = backend.trays.find(spec.id); found != backend.trays.end() && found->second == this) {
        backend.trays.erase(found);
    }
}

Result<> HeadlessWindow::record(const std::string& operation) {
    state.operations.push_back(operation);
    // Logged before the failure check, so a failing operation still appears in the log together
    // with its thread flag.
    state.operation_on_main_thread.push_back(std::this_thread::get_id() == backend.main_thread);
    // On failure every caller below returns the error and leaves its state field untouched.
    if (failing.contains(operation)) return fail(operation + " failed");
    return {};
}

Result<> HeadlessWindow::show() {
    auto result = record("show");
    if (result) state.visible = true;
    return result;
}
Result<> HeadlessWindow::hide() {
    auto result = record("hide");
    if (result) {
        state.visible = false;
        // Hiding also drops focus, as minimizing does.
        state.focused = false;
    }
    return result;
}
Result<> HeadlessWindow::unminimize() {
    auto result = record("unminimize");
    if (result) state.minimized = false;
    return result;
}
Result<> HeadlessWindow::minimize() {
    auto result = record("minimize");
    if (result) {
        state.minimized = true;
        state.focused = false;
    }
    return result;
}
Result<> HeadlessWindow::set_focus() {
    auto result = record("set_focus");
    // Focus is granted only to a visible, unminimized window; otherwise the call still succeeds
    // and is logged, but focus stays as it was.
    if (result && state.visible && !state.minimized) state.focused = true;
    return result;
}
Result<> HeadlessWindow::maximize() {
    auto result = record("maximize");
    if (result) state.maximized = true;
    return result;
}
Result<> HeadlessWindow::unmaximize() {
    auto result = record("unmaximize");
    if (result) state.maximized = false;
    return result;
}
Result<> HeadlessWindow::set_fullscreen(bool fullscreen) {
    auto result = record("set_fullscreen");
    if (result) state.fullscreen = fullscreen;
    return result;
}
Result<> HeadlessWindow::set_decorations(bool decorated) {
    auto result = record("set_decorations");
    if (result) state.decorated = decorated;
    return result;
}
Result<> HeadlessWindow::set_size(PhysicalSize size) {
    auto result = record("set_size");
    if (result) state.size = size;
    return result;
}
Result<> HeadlessWindow::set_position(PhysicalPosition position) {
    auto result = record("set_position");
    if (result) state.position = position;
    return result;
}
Result<> HeadlessWindow::request_user_attention(std::optional<UserAttention> kind) {
    auto result = record("request_user_attention");
    if (result) state.attention_requests.push_back(kind);
    return result;
}
Result<> HeadlessWindow::set_badge_count(std::optional<std::int64_t> count) {
    auto result = record("set_badge_count");
    // Zero and nullopt both clear the badge: a count of 0 stores nullopt, a count of 5 stores 5.
    if (result) state.badge = (count && *count != 0) ? count : std::nullopt;
    return result;
}
Result<> HeadlessWindow::navigate(const url::Url& address) {
    auto result = record("navigate");
    if (result) {
        // Each navigation is appended to the history and also becomes the current url.
        state.navigations.push_back(address.href());
        state.url = address.href();
    }
    return result;
}

Result<bool> HeadlessWindow::is_focused() {
    // Among the queries only is_focused is logged and can be made to fail; the rest read state
    // directly.
    if (auto result = record("is_focused"); !result) return std::unexpected(result.error());
    return state.focused;
}
Result<bool> HeadlessWindow::is_visible() { return state.visible; }
Result<bool> HeadlessWindow::is_minimized() { return state.minimized; }
Result<bool> HeadlessWindow::is_maximized() { return state.maximized; }
Result<bool> HeadlessWindow::is_fullscreen() { return state.fullscreen; }
Result<bool> HeadlessWindow::is_decorated() { return state.decorated; }
Result<PhysicalSize> HeadlessWindow::inner_size() { return state.size; }
Result<PhysicalPosition> HeadlessWindow::outer_position() { return state.position; }
Result<double> HeadlessWindow::scale_factor() { return 1.0; }
Result<std::vector<Monitor>> HeadlessWindow::available_monitors() { return backend.monitors; }
Result<std::string> HeadlessWindow::url() { return state.url; }

Result<> HeadlessWindow::send_channel_message(std::uint32_t channel, const std::string& message) {
    // Checks the failing set directly instead of calling record, so channel messages never enter
    // the operation log; successful sends are kept in order with their channel.
    if (failing.contains("send_channel_message")) return fail("send_channel_message failed");
    state.channel_messages.emplace_back(channel, message);
    return {};
}

// --- menus ---

HeadlessMenuItem::HeadlessMenuItem(const detail::MenuItemSpec& spec, std::function<void()> activate)
    : record{spec.id, spec.kind, spec.text, spec.enabled, spec.checked}, on_activate(std::move(activate)) {}

Result<std::string> HeadlessMenuItem::text() { return record.text; }
// Menu item setters only change the record and always succeed.
Result<> HeadlessMenuItem::set_text(const std::string& text) {
    record.text = text;
    return {};
}
Result<> HeadlessMenuItem::set_enabled(bool enabled) {
    record.enabled = enabled;
    return {};
}
Result<bool> HeadlessMenuItem::is_checked() { return record.checked; }
Result<> HeadlessMenuItem::set_checked(bool checked) {
    record.checked = checked;
    return {};
}

// --- the backend ---

Result<> HeadlessBackend::init(const Context&) {
    // The thread that calls init becomes the main thread that record compares against.
    main_thread = std::this_thread::get_id();
    return {};
}

void HeadlessBackend::on_system_quit(std::function<void()> on_quit) { system_quit = std::move(on_quit); }

// Pops one task at a time under the lock and runs it after releasing the lock, so a task may post
// further tasks, which this same pass also runs; returns true once any task ran.
bool HeadlessBackend::drain() {
    bool ran = false;
    for (;;) {
        std::function<void()> task;
        {
            std::scoped_lock lock(queue_mutex);
            if (queue.empty()) return ran;
            task = std::move(queue.front());
            queue.pop_front();
        }
        // Running outside the lock lets a task call post or quit, which take queue_mutex
        // themselves, without deadlocking.
        run_task(task);
        ran = true;
    }
}

void HeadlessBackend::run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (const Restarted&) {
        // The process would have been replaced here; the test goes on with the records.
    }
}

void HeadlessBackend::restart_process(const std::filesystem::path& /*program*/,
                                      const std::vector<std::string>& arguments) {
    {
        std::scoped_lock lock(queue_mutex);
        // The restart's arguments are recorded and every waiter woken before unwinding; the
        // program path is ignored.
        restarts.push_back(arguments);
        queue_ready.notify_all();
    }
    // Throwing keeps the noreturn promise; run_task catches it when the restart came from a queued
    // task.
    throw Restarted{};
}

void HeadlessBackend::wait_for_restart() {
    // The main thread (the test pumping the loop) carries the restart out, or the loop has already ended; this thread
    // then unwinds, where a real process would have been replaced or ended.
    std::unique_lock lock(queue_mutex);
    // A restart recorded before this call satisfies the wait at once.
    queue_ready.wait(lock, [&] { return !restarts.empty() || stopped; });
    throw Restarted{};
}

void HeadlessBackend::run(const std::function<void()>& ready) {
    // ready runs on the calling thread before any queued task.
    ready();
    for (;;) {
        drain();
        std::unique_lock lock(queue_mutex);
        if (stopped) return;
        // The predicate catches tasks posted between the drain and taking the lock, so none waits
        // for a later wake-up.
        queue_ready.wait(lock, [this] { return stopped || !queue.empty(); });
        // When quit arrives while tasks are still queued, the loop drains them once more and then
        // returns at the stopped check.
        if (stopped && queue.empty()) return;
    }
}

void HeadlessBackend::quit() {
    std::scoped_lock lock(queue_mutex);
    // After this, post refuses tasks, and the waits in run and wait_for_restart are released.
    stopped = true;
    queue_ready.notify_all();
}

bool HeadlessBackend::post(std::function<void()> task) {
    std::scoped_lock lock(queue_mutex);
    // False tells the caller the task will never run.
    if (stopped) return false;
    queue.push_back(std::move(task));
    queue_ready.notify_all();
    return true;
}

Result<std::unique_ptr<detail::WindowBackend>> HeadlessBackend::create_window(const WebviewWindowBuilder::Spec& spec,
                                                                              detail::WindowCallbacks callbacks) {
    // failing_builds lets a test make a creation or action fail by name: "window", "menu_item",
    // "menu", "tray" or "open_url".
    if (failing_builds.contains("window")) return fail("the window could not be created");
    auto window = std::make_unique<HeadlessWindow>(*this, spec, std::move(callbacks));
    // Only the address is kept here; the caller owns the window through the returned pointer, and
    // its destructor removes this entry.
    windows[spec.label] = window.get();
    return window;
}

Result<std::unique_ptr<detail::MenuItemBackend>> HeadlessBackend::create_menu_item(const detail::MenuItemSpec& spec,
                                                                                   std::function<void()> on_activate) {
    if (failing_builds.contains("menu_item")) return fail("the menu item could not be created");
    return std::make_unique<HeadlessMenuItem>(spec, std::move(on_activate));
}

Result<std::unique_ptr<detail::MenuBackend>> HeadlessBackend::create_menu(const std::vector<MenuItem>&) {
    if (failing_builds.contains("menu")) return fail("the menu could not be created");
    // The items are neither recorded nor attached to the menu.
    return std::make_unique<detail::MenuBackend>();
}

Result<std::unique_ptr<detail::TrayBackend>> HeadlessBackend::create_tray(const TrayIconBuilder::Spec& spec,
                                                                          detail::TrayCallbacks callbacks) {
    if (failing_builds.contains("tray")) return fail("the tray icon could not be created");
    auto tray = std::make_unique<HeadlessTray>(*this);
    // Spec and callbacks are assigned after construction because the tray's constructor takes only
    // the backend.
    tray->spec = spec;
    tray->callbacks = std::move(callbacks);
    trays[spec.id] = tray.get();
    return tray;
}

Result<> HeadlessBackend::set_notification_identity(std::string_view identifier) {
    std::scoped_lock lock(notification_mutex);
    // The identity can be set once; a second call fails even with the same identifier.
    if (identity) return fail("an application identity was already set");
    identity = std::string(identifier);
    return {};
}

Result<NotificationResponse> HeadlessBackend::send_notification(const NotificationOptions& options) {
    std::unique_lock lock(notification_mutex);
    if (notifications_fail) return fail("the notification centre is not available");
    // Ids are indices into notifications: the first is 0, the next 1, and an answer is stored
    // under that index.
    const std::size_t id = notifications.size();
    notifications.push_back(NotificationRecord{id, options, false});
    notification_changed.notify_all();
    if (!options.wait_for_click) return NotificationResponse::None;
    // A notification that waits for a click blocks its sender until answers holds its id; the wait
    // releases notification_mutex meanwhile, so others can send or answer.
    notification_changed.wait(lock, [&] { return answers.contains(id); });
    return answers[id];
}

Result<> HeadlessBackend::open_url(std::string_view address) {
    if (failing_builds.contains("open_url")) {
        // The address is recorded even when opening fails, so tests see every attempt.
        opened.emplace_back(address);
        return fail("no application for this address");
    }
    opened.emplace_back(address);
    return {};
}

}  // namespace quarn::headless

namespace quarn::detail {
// The backend factory returns the headless backend.
std::unique_ptr<Backend> make_backend() { return std::make_unique<headless::HeadlessBackend>(); }
}  // namespace quarn::detail
