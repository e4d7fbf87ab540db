// The application's shared inner state, behind every AppHandle.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "quarn/app.h"
#include "quarn/resources.h"

namespace quarn::detail {

struct WindowInner {
    std::weak_ptr<AppInner> app;
    std::string label;
    std::unique_ptr<WindowBackend> backend;  // touched on the main thread only
    std::vector<std::function<void(const WindowEvent&)>> listeners;
    NewWindowHandler on_new_window;
    // Emptied when the webview is destroyed; the handle stays for calls still running.
    std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
};

struct MenuItemInner {
    std::weak_ptr<AppInner> app;
    std::string id;
    MenuItemKind kind = MenuItemKind::Plain;
    std::unique_ptr<MenuItemBackend> backend;
};

struct MenuInner {
    std::vector<MenuItem> items;
    std::unique_ptr<MenuBackend> backend;
};

struct TrayInner {
    std::string id;
    TrayIconBuilder::Spec spec;
    std::unique_ptr<TrayBackend> backend;
};

struct AppInner : std::enable_shared_from_this<AppInner> {
    std::unique_ptr<Backend> backend;
    Context context;
    std::thread::id main_thread;
    std::string invoke_key;

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowInner>, std::less<>> windows;

    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke_handler;
    SetupHook setup;
    RunEventHandler on_run_event;

    std::mutex trays_mutex;
    std::map<std::string, std::shared_ptr<TrayInner>, std::less<>> trays;

    std::mutex authority_mutex;

    std::atomic<bool> exiting{false};
    std::atomic<bool> ended{false};
    std::optional<int> exit_code;
    // The arguments of this run, the program path first, as the process was started with them.
    std::vector<std::string> arguments;
    // The canonical path of the running executable, read at start: an update may move the file itself away later.
    std::filesystem::path executable;

    [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }
    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    // Main thread only.
    void emit_run_event(const RunEvent& event);
    void on_ready();
    void request_exit(int code);
    // The exit clean-up: the exit events to the plugins and the program, then the loop is stopped.
    void finish_exit(int code);
    // The exit clean-up with the restart code, then the program started anew over this process.
    [[noreturn]] void restart();
    void handle_window_event(const std::shared_ptr<WindowInner>& window, const WindowEvent& event);
    void handle_ipc(IpcRequest request);
    [[nodiscard]] Plugin* find_plugin(std::string_view name) const;
    // Releases windows, trays, plugins, state and handlers, which may hold handles to the application.
    void shutdown();
};

// Runs `operation` on the main thread: at once there, else posted (fire and forget).
Result<> run_on_main(AppInner& app, std::function<void()> operation);
// Runs `query` on the main thread and waits for its answer.
template <class T>
Result<T> query_on_main(AppInner& app, std::function<Result<T>()> query) {
    if (app.on_main_thread()) return query();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answer = promise->get_future();
    if (!app.backend->post([promise, query = std::move(query)] { promise->set_value(query()); })) {
        return fail("the event loop has ended");
    }
    return answer.get();
}

}  // namespace quarn::detail
