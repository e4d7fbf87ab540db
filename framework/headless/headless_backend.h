// The headless backend: an event loop without a display, with records of everything the program asked for.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "app_inner.h"
#include "backend.h"
#include "quarn/headless.h"

namespace quarn::headless {

// Declared ahead because windows and trays hold a reference to the backend that keeps their
// registrations.
class HeadlessBackend;

// A window without a display: each operation edits the WindowRecord that tests read directly.
class HeadlessWindow final : public detail::WindowBackend {
public:
    HeadlessWindow(HeadlessBackend& backend, const WebviewWindowBuilder::Spec& spec, detail::WindowCallbacks callbacks);
    ~HeadlessWindow() override;
    // Copying is deleted because the backend's windows map stores this object's address.
    HeadlessWindow(const HeadlessWindow&) = delete;
    HeadlessWindow& operator=(const HeadlessWindow&) = delete;

    Result<> show() override;
    Result<> hide() override;
    Result<> unminimize() override;
    Result<> minimize() override;
    Result<> set_focus() override;
    Result<> maximize() override;
    Result<> unmaximize() override;
    Result<> set_fullscreen(bool fullscreen) override;
    Result<> set_decorations(bool decorated) override;
    Result<> set_size(PhysicalSize size) override;
    Result<> set_position(PhysicalPosition position) override;
    Result<> request_user_attention(std::optional<UserAttention> kind) override;
    Result<> set_badge_count(std::optional<std::int64_t> count) override;
    Result<> navigate(const url::Url& address) override;
    Result<bool> is_focused() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<bool> is_fullscreen() override;
    Result<bool> is_decorated() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<double> scale_factor() override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<std::string> url() override;
    Result<> send_channel_message(std::uint32_t channel, const std::string& message) override;

    // Records the operation; fails when the test asked this operation to fail.
    Result<> record(const std::string& operation);

    // Must still exist when the window is destroyed, since the destructor erases the window's
    // entry from its windows map.
    HeadlessBackend& backend;
    // Label, url, flags, size, position and the operation log, with one main-thread flag per
    // logged entry.
    WindowRecord state;
    detail::WindowCallbacks callbacks;
    // Operation names that record and send_channel_message report as failures.
    std::set<std::string> failing;
};

class HeadlessMenuItem final : public detail::MenuItemBackend {
public:
    HeadlessMenuItem(const detail::MenuItemSpec& spec, std::function<void()> on_activate);
    Result<std::string> text() override;
    Result<> set_text(const std::string& text) override;
    Result<> set_enabled(bool enabled) override;
    Result<bool> is_checked() override;
    Result<> set_checked(bool checked) override;

    // Built from the spec's id, kind, text, enabled and checked values; the setters change it in
    // place.
    MenuItemRecord record;
    std::function<void()> on_activate;
};

// A tray without a display, registered in the backend's trays map under its spec id.
class HeadlessTray final : public detail::TrayBackend {
public:
    explicit HeadlessTray(HeadlessBackend& owner) : backend(owner) {}
    ~HeadlessTray() override;
    HeadlessTray(const HeadlessTray&) = delete;
    HeadlessTray& operator=(const HeadlessTray&) = delete;
    // Must still exist when the tray is destroyed, since the destructor erases its entry from
    // trays.
    HeadlessBackend& backend;
    TrayIconBuilder::Spec spec;
    detail::TrayCallbacks callbacks;
};

class HeadlessBackend final : public detail::Backend {
public:
    Result<> init(const Context& context) override;
    void on_system_quit(std::function<void()> on_quit) override;
    void run(const std::function<void()>& ready) override;
    void quit() override;
    bool post(std::function<void()> task) override;
    [[noreturn]] void restart_process(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) override;
    [[noreturn]] void wait_for_restart() override;
    Result<std::unique_ptr<detail::WindowBackend>> create_window(const WebviewWindowBuilder::Spec& spec,
                                                                 detail::WindowCallbacks callbacks) override;
    Result<std::unique_ptr<detail::MenuItemBackend>> create_menu_item(const detail::MenuItemSpec& spec,
                                                                      std::function<void()> on_activate) override;
    Result<std::unique_ptr<detail::MenuBackend>> create_menu(const std::vector<MenuItem>& items) override;
    Result<std::unique_ptr<detail::TrayBackend>> create_tray(const TrayIconBuilder::Spec& spec,
                                                             detail::TrayCallbacks callbacks) override;
    Result<> set_notification_identity(std::string_view identifier) override;
    Result<NotificationResponse> send_notification(const NotificationOptions& options) override;
    Result<> open_url(std::string_view address) override;

    // Runs queued tasks until the queue is empty; false when none ran.
    bool drain();
    // Runs one piece of the program on the main thread; a restart ends it there, as exec would.
    void run_task(const std::function<void()>& task);

    // Set by init; record compares each caller's thread id against it.
    std::thread::id main_thread;
    // Stored by on_system_quit.
    std::function<void()> system_quit;

    // Guards queue, stopped and restarts; queue_ready wakes run on a new task or stop, and
    // wait_for_restart on a restart or stop.
    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::deque<std::function<void()>> queue;
    // Set by quit; from then on post refuses tasks and run returns.
    bool stopped = false;

    // Keyed by label; an entry is erased only by the window it points to.
    std::map<std::string, HeadlessWindow*, std::less<>> windows;  // main thread only
    std::map<std::string, HeadlessTray*, std::less<>> trays;
    // One 1920x1080 monitor at the origin, returned by each window's available_monitors.
    std::vector<Monitor> monitors{Monitor{{0, 0}, {1920, 1080}, 1.0}};
    std::set<std::string> failing_builds;
    // Every address passed to open_url, including those whose opening failed.
    std::vector<std::string> opened;

    // The restarts carried out, each with its arguments; guarded by queue_mutex, signalled by queue_ready.
    std::vector<std::vector<std::string>> restarts;

    // Guards notifications, answers, notifications_fail and identity.
    std::mutex notification_mutex;
    // Signalled on each new notification; senders waiting for a click wake on it once answers
    // holds their id.
    std::condition_variable notification_changed;
    std::vector<NotificationRecord> notifications;
    // Answers keyed by notification index; reading one in send_notification leaves the entry in
    // place.
    std::map<std::size_t, NotificationResponse> answers;
    bool notifications_fail = false;
    // Set once by set_notification_identity; later calls fail.
    std::optional<std::string> identity;
};

}  // namespace quarn::headless
