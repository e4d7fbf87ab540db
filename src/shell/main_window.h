// The main window: creation, the pop-up policy, hide on close, and bringing it back.
#pragma once

#include <string_view>

#include "quarn/app.h"
#include "quarn/window.h"

namespace harlume::shell {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Harlume";
inline constexpr std::string_view MAIN_WINDOW_PAGE = "index.html";
inline constexpr double MAIN_WINDOW_SIZE[2] = {1280, 820};
inline constexpr double MAIN_WINDOW_MIN_SIZE[2] = {900, 600};

// Builds the main window on the main thread, visible unless the program was started minimized.
[[nodiscard]] quarn::Result<quarn::WebviewWindow> create_main_window(const quarn::AppHandle& app, bool minimized);

// Turns the main window's close requests into hiding it.
void install_close_handler(const quarn::WebviewWindow& window);
void on_main_window_event(const quarn::WebviewWindow& window, const quarn::WindowEvent& event);

// Unminimizes, shows and focuses the main window; safe from any thread.
void show_main_window(const quarn::AppHandle& app);

// The pop-up policy: allowed inside the application for the product's and the sign-in and payment domains, else
// handed to the system's default application and denied.
[[nodiscard]] quarn::NewWindowResponse handle_new_window(const quarn::AppHandle& app, const url::Url& address,
                                                         const quarn::NewWindowFeatures& features);

// True when `host` is `domain` or ends with "." + `domain` (byte by byte, case-sensitive).
[[nodiscard]] bool host_matches_domain(std::string_view host, std::string_view domain);

void on_run_event(const quarn::AppHandle& app, const quarn::RunEvent& event);

}  // namespace harlume::shell
