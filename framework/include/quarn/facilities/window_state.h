// Window state: each window's size, position and modes are saved when the application ends and restored when a
// window of the same label is created again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/app.h"

namespace quarn::window_state {

inline constexpr std::string_view kPluginName = "window-state";

// Which parts of a window's state are saved and restored.
enum StateFlag : std::uint32_t {
    Size = 1,
    Position = 2,
    Maximized = 4,
    Visible = 8,
    Decorations = 16,
    Fullscreen = 32,
};

// Physical pixels. (prev_x, prev_y) is the position before the latest move: a maximized window is saved with it.
struct WindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// By window label.
using WindowStates = std::map<std::string, WindowState, std::less<>>;

struct Settings {
    std::uint32_t flags = Size | Position | Maximized | Visible | Decorations | Fullscreen;
    std::string filename = ".window-state.json";
};

// The file's text: a JSON object by label, each state's keys in the order of WindowState, two-space indentation.
[[nodiscard]] std::string serialize(const WindowStates& states);
// nullopt when the text is not such an object (not JSON, a missing key, a wrong type, a number out of range).
[[nodiscard]] std::optional<WindowStates> parse(std::string_view text);

// A window state file larger than this is damaged: a few windows' states take a few hundred bytes.
inline constexpr std::uintmax_t kMaxFileSize = 32 * 1024 * 1024;

// Reads the file; a missing or damaged file is no saved state, and so is anything but a regular file (read without
// waiting: a FIFO does not hold up the caller).
[[nodiscard]] WindowStates load(const std::filesystem::path& file);
// Writes the file through a temporary file and a rename, creating its folder when needed.
[[nodiscard]] Result<> save(const std::filesystem::path& file, const WindowStates& states);

// True when a corner of the rectangle lies on one of the monitors (edges included).
[[nodiscard]] bool on_a_monitor(const WindowState& state, const std::vector<Monitor>& monitors);

// The facility; the file lives in the application's config directory.
[[nodiscard]] std::unique_ptr<Plugin> plugin(Settings settings);

}  // namespace quarn::window_state
