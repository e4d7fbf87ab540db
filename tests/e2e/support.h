// Starting the real program on the headless backend, in directories of the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "lib.h"
#include "quarn/app.h"
#include "quarn/headless.h"

namespace harlume::testing {

// A fresh HOME and XDG data/config directories for one test; removed afterwards.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The product's settings with an identifier of this test process's own, so that tests running side by side do not
// meet at the single-instance socket.
[[nodiscard]] const config::ProductSettings& test_settings();

// An update schedule whose first check never comes within a test: tests of the update policy run checks themselves or
// give delays of their own.
inline constexpr updates::ScheduleDelays NO_SCHEDULE{.first_check = std::chrono::hours(24 * 365),
                                                     .interval = std::chrono::hours(24 * 365)};

// Builds the program as `run` does (builder, facilities, built-in context) and starts it without blocking.
[[nodiscard]] quarn::App start_program(bool minimized, const config::ProductSettings& settings = test_settings());

// Builds the program as start_program does without starting it, so that a test can prepare the backend first
// (fail_build, ...).
[[nodiscard]] quarn::App build_program(bool minimized, const config::ProductSettings& settings = test_settings(),
                                       updates::ScheduleDelays schedule = NO_SCHEDULE,
                                       updates::engine::UpdaterPluginOptions updater = {});
// Starts a program made by build_program without blocking: Ready, then the setup hook.
void start_built_program(const quarn::App& app);

}  // namespace harlume::testing
