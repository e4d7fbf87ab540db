// Running the real program in this process on the GTK backend, and driving its main window's page from the loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "config/assets.h"
#include "config/product.h"
#include "quarn/app.h"

namespace harlume::gui_testing {

// The product's settings with an identifier of this test process's own, so that the single-instance socket and the
// data directories do not meet those of another test.
[[nodiscard]] const config::ProductSettings& test_settings();

// A fresh HOME, XDG directories and runtime directory for the process; removed afterwards.
class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Builds the program as `harlume::run` does (make_builder, the built-in context with `assets`, the program's run
// events) and runs its loop. Once the setup hook has built the main window, `drive` runs on the main thread with the
// loop turning underneath it; the program then exits with 0. A watchdog exits with 3 if the run takes too long.
// Returns the exit code.
[[nodiscard]] int run_program(const config::AssetTable& assets,
                              const std::function<void(const quarn::AppHandle&)>& drive,
                              std::chrono::seconds watchdog = std::chrono::seconds(90));

// The main window's web view, once it shows `address` and has finished loading.
[[nodiscard]] WebKitWebView* main_view_at(const std::string& address,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True once `condition` (a script) evaluates to true in the view within `timeout`.
[[nodiscard]] bool wait_for_script(WebKitWebView* view, const std::string& condition,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What became of a promise that a script in the page made.
struct Settled {
    enum class State { Pending, Resolved, Rejected };
    State state = State::Pending;
    nlohmann::json value;  // the resolved value or the rejection reason; "undefined" is kept as a null JSON
    bool undefined = false;
};

// Runs `promise_expression` in the view (as the page) and waits up to `timeout` for the promise to settle.
[[nodiscard]] Settled settle(WebKitWebView* view, const std::string& promise_expression,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace harlume::gui_testing
