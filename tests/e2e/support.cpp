/*
 * Prepares each end-to-end test: a private temporary home with the XDG data and config variables
 * pointing into it, product settings whose identifier carries this process's id, and the real
 * program built from the built-in asset table and context. start_program builds and starts in one
 * call. build_program and start_built_program split that so a test can prepare the headless
 * backend in between. A failed build is reported as a test failure and then aborts the process.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/main_window.h"

namespace harlume::testing {

TemporaryHome::TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harlume-home-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why it writes into the string's own
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

const config::ProductSettings& test_settings() {
    static const config::ProductSettings settings = [] {
        auto copy = config::product();
        // Appending the pid keeps tests in separate processes from sharing one identifier.
        copy.identifier += ".test-" + std::to_string(::getpid());
        return copy;
    }();
    return settings;
}

quarn::App start_program(bool minimized, const config::ProductSettings& settings) {
    auto builder = make_builder(minimized, NO_SCHEDULE);
    auto app = builder.build(config::build_app_context(config::ASSET_TABLE, settings));
    if (!app) {
        ADD_FAILURE() << app.error().message;
        std::abort();
    }
    quarn::headless::start(*app, shell::on_run_event);
    return std::move(*app);
}

quarn::App build_program(bool minimized, const config::ProductSettings& settings, updates::ScheduleDelays schedule,
                         updates::engine::UpdaterPluginOptions updater) {
    auto builder = make_builder(minimized, schedule, std::move(updater));
    auto app = builder.build(config::build_app_context(config::ASSET_TABLE, settings));
    if (!app) {
        ADD_FAILURE() << app.error().message;
        std::abort();
    }
    return std::move(*app);
}

void start_built_program(const quarn::App& app) { quarn::headless::start(app, shell::on_run_event); }

}  // namespace harlume::testing
