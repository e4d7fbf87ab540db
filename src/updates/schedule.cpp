// When the program looks for a new version: the schedule, and the manual checks from the tray.
#include "base/runtime/runtime.h"
#include "updates/updates.h"

namespace harlume::updates {

asio::awaitable<void> run_update_schedule(quarn::AppHandle app, ScheduleDelays delays) {
    co_await runtime::sleep_for(delays.first_check);
    co_await check_for_updates(app, {.install_now = true, .report_none = false});
    // For as long as the application lives (in the program, until the process ends).
    while (!app.has_ended()) {
        // Measured from the end of the previous check, so that a slow one pushes the next back.
        co_await runtime::sleep_for(delays.interval);
        co_await check_for_updates(app, {.install_now = false, .report_none = false});
    }
}

void start_update_schedule(quarn::AppHandle app, ScheduleDelays delays) {
    runtime::global().spawn(run_update_schedule(std::move(app), delays));
}

void spawn_update_check_task(quarn::AppHandle app) {
    runtime::global().spawn(check_for_updates(std::move(app), {.install_now = false, .report_none = true}));
}

}  // namespace harlume::updates
