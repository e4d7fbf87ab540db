/*
 * Remembers each window's size, position and modes across runs, keyed by window label, for the
 * aspects that the Settings flags select. initialize loads saved states from a file in the app
 * config folder. on_window_created restores a saved state onto a new window and starts tracking
 * it, and on_window_event keeps that state current from resize and move events and the window's
 * own queries. At exit, tracked states are merged over the loaded ones and written back. A mutex
 * guards file_, saved_ and tracked_, and window queries and changes are made outside it.
 */
#include <mutex>

#include "quarn/facilities/window_state.h"

namespace quarn::window_state {
namespace {

// The window handle lets exit query the latest modes; once the window is destroyed the handle is
// dropped but its state is still saved.
struct Tracked {
    WindowState state;
    std::optional<WebviewWindow> window;  // until the window is destroyed
};

class WindowStatePlugin final : public Plugin {
public:
    explicit WindowStatePlugin(Settings settings) : settings_(std::move(settings)) {}

    [[nodiscard]] std::string_view name() const override { return kPluginName; }

    [[nodiscard]] Result<> initialize(const AppHandle& app, const nlohmann::json& /*config*/) override {
        auto folder = app.path().app_config_dir();
        if (!folder) return {};  // nowhere to keep the state: windows open as built
        std::lock_guard lock(mutex_);
        file_ = *folder / settings_.filename;
        // A missing or damaged file yields an empty map, so every window opens as built.
        saved_ = load(*file_);
        return {};
    }

    void on_window_created(const WebviewWindow& window) override {
        // Window operations run outside the lock: a backend may report the resulting events at once.
        std::optional<WindowState> saved;
        {
            std::lock_guard lock(mutex_);
            if (auto found = saved_.find(window.label()); found != saved_.end()) saved = found->second;
        }
        WindowState state = saved.value_or(WindowState{});
        // Only a window with a saved state is changed; a new one's built size and place become its
        // state.
        if (saved) restore(window, state);
        Observed now = observe(window);
        // Geometry read while minimized or maximized is not recorded, so width and height stay the
        // saved ones or those of a default WindowState.
        if (!now.minimized && !now.maximized) {
            if (has(Size) && now.size) {
                state.width = now.size->width;
                state.height = now.size->height;
            }
            if (has(Position) && now.position) {
                // Current and previous positions start equal, so a window maximized before any
                // move is saved where it opened.
                state.x = state.prev_x = now.position->x;
                state.y = state.prev_y = now.position->y;
            }
        }
        apply_modes(now, state);
        std::lock_guard lock(mutex_);
        // A window created again under a tracked label replaces that entry.
        tracked_.insert_or_assign(window.label(), Tracked{state, window});
    }

    void on_window_event(const WebviewWindow& window, const WindowEvent& event) override {
        const bool resized = std::holds_alternative<WindowEventResized>(event);
        const bool moved = std::holds_alternative<WindowEventMoved>(event);
        const bool closing = std::holds_alternative<WindowEventCloseRequested>(event);
        const bool destroyed = std::holds_alternative<WindowEventDestroyed>(event);
        // Other events return before any window query is made.
        if (!resized && !moved && !closing && !destroyed) return;
        std::optional<Observed> now;
        // A destroyed window is not queried.
        if (!destroyed) now = observe(window);

        std::lock_guard lock(mutex_);
        auto found = tracked_.find(window.label());
        // Events for a label that on_window_created never saw are ignored.
        if (found == tracked_.end()) return;
        WindowState& state = found->second.state;
        if (destroyed) {
            found->second.window.reset();
            return;
        }
        if (resized && has(Size) && !now->minimized && !now->maximized) {
            // The size of a minimized or maximized window is not the one to come back to.
            const auto& size = std::get<WindowEventResized>(event).size;
            state.width = size.width;
            state.height = size.height;
        }
        if (moved && has(Position) && !now->minimized) {
            // A minimized window's position says nothing about where it was. Maximizing moves the window first, so
            // the position before the latest move is what a maximized window is saved with.
            const auto& position = std::get<WindowEventMoved>(event).position;
            // Example: at (100,50), maximizing moves the window to (0,0), leaving prev at
            // (100,50), which on_event saves for the maximized window.
            state.prev_x = state.x;
            state.prev_y = state.y;
            state.x = position.x;
            state.y = position.y;
        }
        // Modes are refreshed on every kept event, close requests included.
        apply_modes(*now, state);
    }

    void on_event(const AppHandle& /*app*/, const RunEvent& event) override {
        if (!std::holds_alternative<RunEventExit>(event)) return;
        std::map<std::string, Tracked, std::less<>> tracked;
        std::optional<std::filesystem::path> file;
        WindowStates states;
        {
            // Copied under the lock so that observe below queries the windows without holding it.
            std::lock_guard lock(mutex_);
            tracked = tracked_;
            file = file_;
            states = saved_;  // windows not opened this time keep their state
        }
        // Without a config folder there is nowhere to save.
        if (!file) return;
        for (auto& [label, entry] : tracked) {
            // Live windows are queried again; destroyed ones keep the modes last seen.
            if (entry.window) apply_modes(observe(*entry.window), entry.state);
            WindowState state = entry.state;
            // A maximized window is saved with the position from before its last move; its width
            // and height were never overwritten while maximized.
            if (state.maximized) {
                state.x = state.prev_x;
                state.y = state.prev_y;
            }
            states.insert_or_assign(label, state);
        }
        (void)save(*file, states);  // nothing to tell at exit; the old file is intact when this fails
    }

private:
    // What the window says about itself; a query that fails leaves its part unknown.
    struct Observed {
        bool minimized = false;
        bool maximized = false;
        // maximized_known keeps a failed query apart from false so apply_modes can keep the stored
        // flag; minimized treats a failed query as not minimized.
        std::optional<bool> maximized_known, fullscreen, decorated, visible;
        std::optional<PhysicalSize> size;
        std::optional<PhysicalPosition> position;
    };

    // True when any of the given flag bits is set.
    [[nodiscard]] bool has(std::uint32_t flags) const { return (settings_.flags & flags) != 0; }

    static std::optional<bool> known(const Result<bool>& answer) {
        return answer ? std::optional<bool>(*answer) : std::nullopt;
    }

    static Observed observe(const WebviewWindow& window) {
        Observed now;
        now.maximized_known = known(window.is_maximized());
        now.maximized = now.maximized_known.value_or(false);
        now.minimized = window.is_minimized().value_or(false);
        now.fullscreen = known(window.is_fullscreen());
        now.decorated = known(window.is_decorated());
        now.visible = known(window.is_visible());
        if (auto size = window.inner_size()) now.size = *size;
        if (auto position = window.outer_position()) now.position = *position;
        return now;
    }

    // A mode whose query failed keeps its stored value; aspects not selected are left alone.
    void apply_modes(const Observed& now, WindowState& state) const {
        if (has(Maximized)) state.maximized = now.maximized_known.value_or(state.maximized);
        if (has(Fullscreen)) state.fullscreen = now.fullscreen.value_or(state.fullscreen);
        if (has(Decorations)) state.decorated = now.decorated.value_or(state.decorated);
        if (has(Visible)) state.visible = now.visible.value_or(state.visible);
    }

    // Visibility is never restored: a window created hidden stays hidden.
    void restore(const WebviewWindow& window, const WindowState& state) const {
        if (has(Decorations)) (void)window.set_decorations(state.decorated);
        if (has(Position)) {
            // The position is restored only when the monitor query succeeds and some corner of the
            // saved rectangle lies on a monitor; otherwise the window stays where it was built.
            auto monitors = window.available_monitors();
            if (monitors && on_a_monitor(state, *monitors)) (void)window.set_position({state.x, state.y});
        }
        if (has(Size)) (void)window.set_size({state.width, state.height});
        if (has(Maximized) && state.maximized) (void)window.maximize();
        if (has(Fullscreen) && state.fullscreen) (void)window.set_fullscreen(true);
    }

    Settings settings_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    WindowStates saved_;
    std::map<std::string, Tracked, std::less<>> tracked_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Settings settings) { return std::make_unique<WindowStatePlugin>(std::move(settings)); }

}  // namespace quarn::window_state
