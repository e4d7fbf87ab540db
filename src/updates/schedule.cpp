// When the program looks for a new version: the schedule, and the manual checks from the tray.
#include <cstdio>
#include <exception>

#include "base/runtime/runtime.h"
#include "updates/updates.h"

namespace harlume::updates {
namespace {

// One check at the edge of its task: an exception that escapes it ends only this check, said on standard error, so
// the schedule goes on as after any other failed check.
asio::awaitable<void> guarded_check(quarn::AppHandle app, CheckMode mode) {
    std::exception_ptr failure;
    try {
        co_await check_for_updates(std::move(app), mode);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::fprintf(stderr, "update check failed: %s\n", runtime::describe_exception(failure).c_str());
}

}  // namespace

asio::awaitable<void> run_update_schedule(quarn::AppHandle app, ScheduleDelays delays) {
    co_await runtime::sleep_for(delays.first_check);
    co_await guarded_check(app, {.install_now = true, .report_none = false});
    // For as long as the application lives (in the program, until the process ends).
    while (!app.has_ended()) {
        // Measured from the end of the previous check, so that a slow one pushes the next back.
        co_await runtime::sleep_for(delays.interval);
        co_await guarded_check(app, {.install_now = false, .report_none = false});
    }
}

void start_update_schedule(quarn::AppHandle app, ScheduleDelays delays) {
    runtime::global().spawn(run_update_schedule(std::move(app), delays));
}

void spawn_update_check_task(quarn::AppHandle app) {
    runtime::global().spawn(guarded_check(std::move(app), {.install_now = false, .report_none = true}));
}

}  // namespace harlume::updates
