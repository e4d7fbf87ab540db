// The program's start-up: the argument scan, the application assembled on the framework, and the setup hook.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "quarn/app.h"
#include "updates/updates.h"

namespace harlume {

inline constexpr std::string_view MINIMIZED_SWITCH = "--minimized";
// Every part of the main window's state but its visibility: size, position, maximized, decorations, fullscreen.
inline constexpr std::uint32_t WINDOW_STATE_FLAGS = 55;

// True when any argument, the program path included, is exactly "--minimized" (byte for byte).
[[nodiscard]] bool scan_minimized(std::span<const std::string> arguments);

// The builder with the facilities, managed state, command handler and setup hook, in start-up order. The update
// schedule's waits are the product's, and the update engine's options empty, unless a test gives its own.
[[nodiscard]] quarn::Builder make_builder(bool minimized, updates::ScheduleDelays schedule = {},
                                          updates::engine::UpdaterPluginOptions updater = {});

// Builds the context on a thread of its own with an 8 MiB stack and waits for it; failures are fatal.
[[nodiscard]] config::BuiltinContext build_context_on_thread(config::AssetTable assets);

// The setup hook: called once on the main thread when the event loop is ready.
[[nodiscard]] quarn::Result<> setup_app(const quarn::AppHandle& app, bool minimized,
                                        updates::ScheduleDelays schedule = {});

// A second launch of the program: bring the window forward; its arguments and directory are not used.
void on_second_instance(const quarn::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_directory);

// Assembles the application and runs its event loop; never returns.
[[noreturn]] void run();

}  // namespace harlume
