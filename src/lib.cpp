#include "lib.h"

#include <pthread.h>

#include <cstring>
#include <optional>

#include "quarn/facilities/autostart.h"
#include "quarn/facilities/opener.h"
#include "quarn/facilities/single_instance.h"
#include "quarn/facilities/window_state.h"
#include "quarn/notification.h"
#include "quarn/process.h"
#include "shell/autostart_default.h"
#include "shell/main_window.h"
#include "shell/page_commands.h"
#include "shell/tray.h"
#include "updates/engine/updater.h"
#include "updates/updates.h"

namespace harlume {

bool scan_minimized(std::span<const std::string> arguments) {
    for (const auto& argument : arguments) {
        if (argument == MINIMIZED_SWITCH) return true;
    }
    return false;
}

void on_second_instance(const quarn::AppHandle& app, const std::vector<std::string>&, const std::string&) {
    shell::show_main_window(app);
}

quarn::Builder make_builder(bool minimized, updates::ScheduleDelays schedule,
                            updates::engine::UpdaterPluginOptions updater) {
    // 2. The framework's default builder: no menu, handlers or schemes of the program's own.
    quarn::Builder builder;
    // 3. The platform facilities, initialized in this order while the application is built.
    builder.plugin(quarn::single_instance::plugin(
        [](const quarn::AppHandle& app, std::vector<std::string> arguments, std::string working_directory) {
            on_second_instance(app, arguments, working_directory);
        }));
    builder.plugin(quarn::window_state::plugin({.flags = WINDOW_STATE_FLAGS, .filename = ".window-state.json"}));
    builder.plugin(quarn::autostart::plugin(
        {.mechanism = quarn::autostart::platform_mechanism(), .args = {std::string(MINIMIZED_SWITCH)}, .name = {}}));
    builder.plugin(updates::engine::updater_plugin(std::move(updater)));
    builder.plugin(quarn::opener::plugin());
    // 4. The update policy's state, empty.
    builder.manage_default<updates::Updates>();
    // 5.-6. The page-command handler and the setup hook.
    builder.invoke_handler(shell::invoke_handler);
    builder.setup([minimized, schedule](const quarn::AppHandle& app) { return setup_app(app, minimized, schedule); });
    return builder;
}

namespace {

struct ContextThreadArguments {
    std::optional<config::BuiltinContext>* place;
    config::AssetTable assets;
};

void* context_thread_main(void* raw) {
    auto* arguments = static_cast<ContextThreadArguments*>(raw);
    config::call_build_app_context(*arguments->place, std::move(arguments->assets));
    return nullptr;
}

}  // namespace

config::BuiltinContext build_context_on_thread(config::AssetTable assets) {
    std::optional<config::BuiltinContext> place;
    ContextThreadArguments arguments{&place, std::move(assets)};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, config::CONTEXT_THREAD_STACK) != 0 ||
        pthread_create(&thread, &attributes, context_thread_main, &arguments) != 0) {
        quarn::fatal("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attributes);
    // "generated quarn context creation", cut to the 15 bytes the kernel keeps.
    pthread_setname_np(thread, "generated quarn");
    if (pthread_join(thread, nullptr) != 0 || !place) quarn::fatal("failed to build the built-in context");
    return std::move(*place);
}

quarn::Result<> setup_app(const quarn::AppHandle& app, bool minimized, updates::ScheduleDelays schedule) {
    // 1. A handle for the update steps.
    const quarn::AppHandle handle = app;
    // 2. Notifications appear under the bundle identifier.
    (void)quarn::set_notification_identity(app, app.config().identifier);
    // 3. Start at login, once per data directory.
    shell::apply_autostart_default(app);
    // 4. The main window, hidden under --minimized.
    auto window = shell::create_main_window(app, minimized);
    if (!window) return std::unexpected(window.error());
    // 5. Close requests hide it.
    shell::install_close_handler(*window);
    // 6. The tray menu.
    auto menu = shell::build_tray_menu(app);
    if (!menu) return std::unexpected(menu.error());
    // 7. The update flow keeps the "update" item.
    shell::store_update_item(app, *menu);
    // 8. The tray icon.
    if (auto tray = shell::build_tray_icon(app, *menu); !tray) return std::unexpected(tray.error());
    // 9. The notice after an update, when one is due.
    updates::show_post_update_notice(handle);
    // 10. The update schedule, on the async runtime.
    updates::start_update_schedule(handle, schedule);
    return {};
}

void run() {
    // 1. The argument scan.
    const bool minimized = scan_minimized(quarn::process_arguments());
    auto builder = make_builder(minimized);
    // 7. The built-in context, on its own thread.
    auto context = build_context_on_thread(config::ASSET_TABLE);
    // 8. Build the application.
    auto app = builder.build(std::move(context));
    if (!app) quarn::fatal("error while building Harlume", app.error().message);
    // 9. The event loop.
    app->run(shell::on_run_event);
}

}  // namespace harlume
