/*
 * Runs the application's life: it builds it, runs the event loop, exits, restarts and tears it
 * down. Builder gathers plugins, the invoke handler, the setup hook and states. build() then fills
 * a shared AppInner, initializes every plugin before the backend exists, and wires a system quit
 * into request_exit. run_return starts the loop, which calls on_ready, which calls the setup hook.
 * Exit and restart go through the main thread and run the exit events once, guarded by the exiting
 * flag. AppHandle copies share the inner state and reach the windows and states under their
 * mutexes. shutdown moves those maps out under each lock before destroying them.
 */
#include <cstdio>
#include <cstdlib>
#include <random>

#include "app_inner.h"
#include "bridge.h"
#include "quarn/executable.h"
#include "quarn/notification.h"
#include "quarn/process.h"

namespace quarn {
namespace detail {
namespace {

// 32 hex digits drawn from std::random_device, one draw per digit reduced modulo 16.
std::string random_invoke_key() {
    std::random_device device;
    std::string key;
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) key.push_back(digits[device() % 16]);
    return key;
}

}  // namespace

Result<> run_on_main(AppInner& app, std::function<void()> operation) {
    // On the main thread the operation runs at once. Elsewhere it is posted, and the call fails
    // only when the backend no longer accepts tasks.
    if (app.on_main_thread()) {
        operation();
        return {};
    }
    if (!app.backend->post(std::move(operation))) return fail("the event loop has ended");
    return {};
}

void AppInner::emit_run_event(const RunEvent& event) {
    auto self = handle();
    // Plugins see each event before the application's own callback.
    for (auto& plugin : plugins) plugin->on_event(self, event);
    if (on_run_event) on_run_event(self, event);
}

void AppInner::on_ready() {
    emit_run_event(RunEventReady{});
    if (setup) {
        // Moved out first, so the hook runs at most once and the member is left empty. A failure
        // is fatal.
        auto hook = std::move(setup);
        if (auto result = hook(handle()); !result) fatal("Failed to setup app", result.error().message);
    }
}

void AppInner::finish_exit(int code) {
    emit_run_event(RunEventExitRequested{code});
    // The code is stored before the Exit event and the quit, so run_return answers it once the
    // loop ends.
    exit_code = code;
    emit_run_event(RunEventExit{});
    backend->quit();
}

void AppInner::request_exit(int code) {
    // Only the first request runs the exit. Later calls, from any thread, return at once.
    if (exiting.exchange(true)) return;
    finish_exit(code);
}

void AppInner::restart() {
    // After an exit that has already cleaned up (a restart queued behind a quit), only the start remains.
    if (!exiting.exchange(true)) finish_exit(RESTART_EXIT_CODE);
    // Drops the first argument, the program's own path, and keeps the rest. An empty list stays
    // empty.
    std::vector<std::string> rest(arguments.empty() ? arguments.end() : arguments.begin() + 1, arguments.end());
    backend->restart_process(executable, rest);
    std::abort();  // a backend's restart does not come back
}

void AppInner::handle_window_event(const std::shared_ptr<WindowInner>& window, const WindowEvent& event) {
    WebviewWindow handle_of_window(window);
    for (auto& plugin : plugins) plugin->on_window_event(handle_of_window, event);
    // Iterates over a copy, so a listener that adds or removes listeners does not disturb the
    // loop.
    auto listeners = window->listeners;
    for (auto& listener : listeners) listener(event);
    emit_run_event(RunEventWindowEvent{window->label, event});
    if (std::holds_alternative<WindowEventDestroyed>(event)) {
        window->resources->clear();
        std::scoped_lock lock(windows_mutex);
        // Erases the entry only if it still holds this same window. A newer window that has taken
        // the label stays in place.
        if (auto found = windows.find(window->label); found != windows.end() && found->second == window) {
            windows.erase(found);
        }
    }
}

Plugin* AppInner::find_plugin(std::string_view name) const {
    for (const auto& plugin : plugins) {
        if (plugin->name() == name) return plugin.get();
    }
    return nullptr;
}

void AppInner::shutdown() {
    // Set first, so has_ended reports true while the tear-down below is still running.
    ended = true;
    decltype(windows) closing_windows;
    decltype(trays) closing_trays;
    decltype(states) closing_states;
    {
        std::scoped_lock lock(windows_mutex);
        // Each map is swapped out under its own lock. The entries are then destroyed with no mutex
        // held.
        closing_windows.swap(windows);
    }
    {
        std::scoped_lock lock(trays_mutex);
        closing_trays.swap(trays);
    }
    {
        std::scoped_lock lock(state_mutex);
        closing_states.swap(states);
    }
    // A window's listeners and handlers may hold the window or the application itself.
    for (auto& [label, window] : closing_windows) {
        window->listeners.clear();
        window->on_new_window = nullptr;
        window->resources->clear();
        // Drops each handle that could point back to the window or the application, so the stored
        // objects are not kept alive by each other.
        window->backend.reset();
    }
    closing_windows.clear();
    closing_trays.clear();
    // Plugins go after windows and trays and before states, so a plugin being destroyed can still
    // find no window but keeps its states until it is gone.
    auto closing_plugins = std::move(plugins);
    closing_plugins.clear();
    closing_states.clear();
    invoke_handler = nullptr;
    setup = nullptr;
    on_run_event = nullptr;
}

void AppInner::handle_ipc(IpcRequest request) {
    // Built for each request. It points at the authority and the mutex that guards it, and
    // captures this application for plugin lookup.
    BridgeTargets targets;
    targets.authority = &context.authority;
    targets.authority_mutex = &authority_mutex;
    targets.invoke_key = invoke_key;
    targets.find_plugin = [this](std::string_view name) { return find_plugin(name); };
    targets.app_handler = invoke_handler;
    targets.app = handle();
    dispatch_ipc(std::move(request), targets);
}

}  // namespace detail

// --- AppHandle ---

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    std::scoped_lock lock(inner_->state_mutex);
    // emplace leaves an existing entry alone. A second registration of a type answers false and
    // keeps the first value.
    return inner_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
    std::scoped_lock lock(inner_->state_mutex);
    auto found = inner_->states.find(type);
    return found == inner_->states.end() ? nullptr : found->second;
}

void AppHandle::state_missing(const char* type_name) {
    fatal("state used before it was registered with the application", type_name);
}

const Config& AppHandle::config() const { return inner_->context.config; }
const PackageInfo& AppHandle::package_info() const { return inner_->context.package; }
const std::optional<Image>& AppHandle::default_window_icon() const { return inner_->context.default_window_icon; }
const Context& AppHandle::context() const { return inner_->context; }
PathResolver AppHandle::path() const { return PathResolver(inner_->context.config.identifier); }

Result<> AppHandle::run_on_main_thread(std::function<void()> task) const {
    return detail::run_on_main(*inner_, std::move(task));
}

bool AppHandle::on_main_thread() const { return inner_->on_main_thread(); }

bool AppHandle::has_ended() const { return inner_->ended; }

std::optional<WebviewWindow> AppHandle::get_webview_window(std::string_view label) const {
    std::scoped_lock lock(inner_->windows_mutex);
    auto found = inner_->windows.find(label);
    if (found == inner_->windows.end()) return std::nullopt;
    return WebviewWindow(found->second);
}

Result<> AppHandle::open_url(std::string_view address) const { return inner_->backend->open_url(address); }

void AppHandle::exit(int code) const {
    // The task holds its own shared pointer, so the application is still alive when the task runs.
    auto inner = inner_;
    (void)detail::run_on_main(*inner, [inner, code] { inner->request_exit(code); });
}

void AppHandle::restart() const {
    auto inner = inner_;
    // On the main thread, restart never returns, because it ends in exec or abort.
    if (inner->on_main_thread()) inner->restart();
    // When the loop no longer takes tasks the process is ending anyway; this thread waits for that end too.
    (void)inner->backend->post([inner] { inner->restart(); });
    // Off the main thread, the caller blocks until the process is replaced or ends.
    inner->backend->wait_for_restart();
    std::abort();  // neither does its wait
}

// --- Builder and App ---

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Result<App> Builder::build(Context context) {
    auto inner = std::make_shared<detail::AppInner>();
    inner->main_thread = std::this_thread::get_id();
    inner->invoke_key = detail::random_invoke_key();
    // Captured once, here. restart passes all but the first of these to the new process.
    inner->arguments = process_arguments();
    // Resolved now, before an update can move the file away: a restart starts what this run was started from.
    if (const auto& executable = current_executable_path()) inner->executable = *executable;
    inner->context = std::move(context);
    inner->invoke_handler = std::move(invoke_handler_);
    inner->setup = std::move(setup_);
    inner->backend = detail::make_backend();
    for (auto& [type, value] : states_) inner->states.emplace(type, std::move(value));

    // The facilities come before the display and the web engine: a second launch hands over and ends before it
    // touches either. Whatever a facility posts to the main thread meanwhile waits until the setup hook has run.
    inner->plugins = std::move(plugins_);
    AppHandle handle(inner);
    for (auto& plugin : inner->plugins) {
        const auto& settings = inner->context.config.plugin_settings;
        // Each plugin gets its settings by its own name, or a null JSON value when none are
        // configured.
        auto entry = settings.find(std::string(plugin->name()));
        const nlohmann::json config = entry == settings.end() ? nlohmann::json() : entry->second;
        // The first plugin that fails stops the build, before the backend touches the display.
        if (auto initialized = plugin->initialize(handle, config); !initialized) {
            return fail("plugin " + std::string(plugin->name()) + " failed to initialize: " +
                        initialized.error().message);
        }
    }

    if (auto created = inner->backend->init(inner->context); !created) return std::unexpected(created.error());
    std::weak_ptr<detail::AppInner> weak = inner;
    // Holds only a weak pointer, so the system-quit callback does not keep the application alive.
    // It exits with 0.
    inner->backend->on_system_quit([weak] {
        if (auto app = weak.lock()) app->request_exit(0);
    });
    if (inner->context.assets) inner->context.assets->setup();
    return App(std::move(handle));
}

App::~App() {
    // A moved-from App holds a null handle and skips the shutdown.
    if (handle_.inner()) handle_.inner()->shutdown();
}

App& App::operator=(App&& other) noexcept {
    if (this != &other) {
        // Shuts down the application this object already holds before taking over the other one.
        if (handle_.inner()) handle_.inner()->shutdown();
        handle_ = std::exchange(other.handle_, AppHandle(nullptr));
    }
    return *this;
}

int App::run_return(RunEventHandler on_event) {
    auto inner = handle_.inner();
    inner->on_run_event = std::move(on_event);
    inner->backend->run([inner] { inner->on_ready(); });
    // A loop that ended without finish_exit answers 0.
    return inner->exit_code.value_or(0);
}

void App::run(RunEventHandler on_event) {
    const int code = run_return(std::move(on_event));
    // Detached notification threads may still be waiting; end the process without running static destructors
    // under them. The exit clean-up (window state, socket file) has already run.
    std::fflush(nullptr);
    std::_Exit(code);
}

// --- Notifications ---

Result<> set_notification_identity(const AppHandle& app, std::string_view bundle_identifier) {
    return app.inner()->backend->set_notification_identity(bundle_identifier);
}

Result<NotificationResponse> send_notification(const AppHandle& app, const NotificationOptions& options) {
    // The call waits for the user's response, so it is refused on the main thread, where the wait
    // would stop the event loop.
    if (app.on_main_thread()) return fail("a notification that waits for the user is not shown from the main thread");
    return app.inner()->backend->send_notification(options);
}

}  // namespace quarn
