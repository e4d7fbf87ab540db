// The application: builder, event loop, run events, plugins, managed state and the cloneable handle.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/context.h"
#include "quarn/error.h"
#include "quarn/ipc.h"
#include "quarn/tray.h"
#include "quarn/window.h"

namespace quarn {

namespace detail {
struct AppInner;
}

struct RunEventReady {};
struct RunEventReopen {
    bool has_visible_windows = false;
};
struct RunEventExitRequested {
    std::optional<int> code;
};
struct RunEventExit {};
struct RunEventWindowEvent {
    std::string label;
    WindowEvent event;
};
using RunEvent = std::variant<RunEventReady, RunEventReopen, RunEventExitRequested, RunEventExit, RunEventWindowEvent>;

class AppHandle;

// The exit code with which the event loop ends for a restart.
inline constexpr int RESTART_EXIT_CODE = std::numeric_limits<int>::max();

// The application's data and config directories: "$XDG_DATA_HOME/<identifier>" and "$XDG_CONFIG_HOME/<identifier>"
// (with the XDG defaults under $HOME when the variables are unset or not absolute).
class PathResolver {
public:
    explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}
    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
    [[nodiscard]] Result<std::filesystem::path> home_dir() const;

private:
    std::string identifier_;
};

// A platform facility or plugin: initialized while the application is built, in registration order.
class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    // `config` is the plugin's entry of the configuration's plugin settings (null when there is none).
    [[nodiscard]] virtual Result<> initialize(const AppHandle& app, const nlohmann::json& config) = 0;
    virtual void on_window_created(const WebviewWindow& /*window*/) {}
    virtual void on_window_event(const WebviewWindow& /*window*/, const WindowEvent& /*event*/) {}
    virtual void on_event(const AppHandle& /*app*/, const RunEvent& /*event*/) {}
    // The plugin's page commands; false when it does not handle `invoke.command()`.
    virtual bool extend_api(const Invoke& /*invoke*/) { return false; }
};

// A cloneable handle to the running application; usable from any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

    // Managed state: the first value registered for a type wins (returns false for a later one).
    template <class T>
    bool manage(T value) const {
        return manage_any(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    }
    template <class T>
    bool manage_shared(std::shared_ptr<T> value) const {
        return manage_any(std::type_index(typeid(T)), std::move(value));
    }
    // The state of type T; a missing state is fatal.
    template <class T>
    T& state() const {
        auto found = find_state(std::type_index(typeid(T)));
        if (!found) state_missing(typeid(T).name());
        return *static_cast<T*>(found.get());
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(std::type_index(typeid(T))).get());
    }

    [[nodiscard]] const Config& config() const;
    [[nodiscard]] const PackageInfo& package_info() const;
    [[nodiscard]] const std::optional<Image>& default_window_icon() const;
    [[nodiscard]] const Context& context() const;
    [[nodiscard]] PathResolver path() const;

    // Runs `task` on the main thread: at once when called there, else posted. Fails when the loop has ended.
    Result<> run_on_main_thread(std::function<void()> task) const;
    [[nodiscard]] bool on_main_thread() const;

    [[nodiscard]] std::optional<WebviewWindow> get_webview_window(std::string_view label) const;

    // Hands `address` to the system, which opens it in the default application for its scheme.
    Result<> open_url(std::string_view address) const;

    // Ends the event loop with `code` after the exit clean-up (plugins' exit handling).
    void exit(int code) const;

    // Ends this run and starts the program anew: the same executable path with the arguments of this run. On the
    // main thread the exit clean-up runs at once and the program is started over it; from any other thread the
    // event loop is asked to do so and the calling thread waits for the end of the process.
    [[noreturn]] void restart() const;

    // True once the application has been released (its App destroyed): its state, windows and trays are gone, and
    // work that outlived it (a task holding this handle) has nothing left to act on.
    [[nodiscard]] bool has_ended() const;

    [[nodiscard]] const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    [[nodiscard]] std::shared_ptr<void> find_state(std::type_index type) const;
    [[noreturn]] static void state_missing(const char* type_name);

    std::shared_ptr<detail::AppInner> inner_;
};

using SetupHook = std::function<Result<>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
public:
    [[nodiscard]] const AppHandle& handle() const { return handle_; }
    // Runs the event loop; calls the setup hook once when the loop is ready. Ends the process when the loop ends.
    [[noreturn]] void run(RunEventHandler on_event);
    // The same loop, returning the exit code instead of ending the process (tests).
    int run_return(RunEventHandler on_event);

    explicit App(AppHandle handle) : handle_(std::move(handle)) {}
    // The application owns its windows, trays, plugins and state; they go with it (handles held elsewhere stay
    // valid but find nothing).
    ~App();
    App(App&& other) noexcept : handle_(std::exchange(other.handle_, AppHandle(nullptr))) {}
    App& operator=(App&& other) noexcept;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

private:
    AppHandle handle_;
};

class Builder {
public:
    Builder();
    // Facilities and plugins are initialized in the order they are registered.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(T value) {
        states_.emplace_back(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
        return *this;
    }
    // Managed state constructed in place (for types that cannot move, such as those holding mutexes).
    template <class T>
    Builder& manage_default() {
        states_.emplace_back(std::type_index(typeid(T)), std::make_shared<T>());
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Creates the event loop and initializes the plugins; fails when one of them fails.
    [[nodiscard]] Result<App> build(Context context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    InvokeHandler invoke_handler_;
    SetupHook setup_;
};

}  // namespace quarn
