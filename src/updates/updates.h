// The update policy: the update waiting to be installed and the tray item that offers it, the schedule of checks,
// one check with its notices, the install with its restart, and the notice after an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quarn/app.h"
#include "quarn/tray.h"
#include "shell/language.h"
#include "shell/notifications.h"
#include "updates/engine/archive_bytes.h"
#include "updates/engine/updater.h"

namespace harlume::updates {

// An update found, downloaded in full and verified once, but not installed yet.
struct PendingUpdate {
    engine::Update update;
    engine::ArchiveBytes bytes;
};

template <class T>
struct Guarded {
    std::mutex lock;
    T value;
};

// No code holds both locks at once. `pending` is held only to store or take the value; `menu_item` is held by a
// check while the main thread changes the item's text (the main thread itself takes it only during setup).
struct Updates {
    Guarded<std::optional<PendingUpdate>> pending;
    Guarded<std::optional<quarn::MenuItem>> menu_item;
};

inline constexpr std::uint64_t FIRST_CHECK_DELAY_SECS = 5;
inline constexpr std::uint64_t CHECK_INTERVAL_SECS = 21600;

// The schedule's waits; tests pass short ones.
struct ScheduleDelays {
    std::chrono::steady_clock::duration first_check = std::chrono::seconds(FIRST_CHECK_DELAY_SECS);
    std::chrono::steady_clock::duration interval = std::chrono::seconds(CHECK_INTERVAL_SECS);
};

// What one check does with what it finds.
struct CheckMode {
    bool install_now = false;  // install a found update at once and restart
    bool report_none = false;  // tell the user when nothing is found
};

inline constexpr std::string_view JUST_UPDATED_FILE = "just-updated.txt";
inline constexpr std::string_view NOTICE_TITLE = "Harlume";

inline constexpr shell::LocalizedText TEXT_LATEST_VERSION{
    {"Je hebt de nieuwste versie.", "Du hast die neueste Version.", "You have the latest version."}};
inline constexpr shell::LocalizedText FMT_UPDATE_TO_RESTART{
    {"Bijwerken naar {} (herstart)", "Auf {} aktualisieren (Neustart)", "Update to {} (restart)"}};
inline constexpr shell::LocalizedText FMT_NEW_VERSION_TITLE{
    {"Nieuwe versie van Harlume: {}", "Neue Version von Harlume: {}", "New version of Harlume: {}"}};
inline constexpr shell::LocalizedText TEXT_CLICK_TO_UPDATE{
    {"Klik hier om bij te werken, Harlume start daarna opnieuw.",
     "Klicke hier zum Aktualisieren, Harlume startet danach neu.", "Click here to update, Harlume restarts afterwards."}};
inline constexpr shell::LocalizedText FMT_WAS_UPDATED_TITLE{
    {"Harlume is bijgewerkt naar {}", "Harlume wurde auf {} aktualisiert", "Harlume was updated to {}"}};
inline constexpr shell::LocalizedText TEXT_READY{{"Klaar voor gebruik.", "Bereit.", "Ready to go."}};

// The first text, one line feed, the second: the new-version notice's body and the marker's content.
[[nodiscard]] std::string notes_and_text(std::string_view first, std::string_view second);

// Hands the schedule to the async runtime and returns at once.
void start_update_schedule(quarn::AppHandle app, ScheduleDelays delays = {});
// The schedule: a first check that installs what it finds, then, for ever, a check that announces what it finds,
// each `interval` after the previous one ended.
[[nodiscard]] asio::awaitable<void> run_update_schedule(quarn::AppHandle app, ScheduleDelays delays = {});
// One manual check (the tray's "update"): announces what it finds and says so when nothing is found.
void spawn_update_check_task(quarn::AppHandle app);

// One look for a new version: ask, download and verify, keep it as the pending update, then install it or announce
// it. Nothing is reported to the caller; failures count as nothing found, or are dropped after the download.
[[nodiscard]] asio::awaitable<void> check_for_updates(quarn::AppHandle app, CheckMode mode);

// Release notes in the user's language: trimmed notes that are one JSON object of strings give the value under the
// current language's code, else under "en", else nothing; any other notes are given back trimmed.
[[nodiscard]] std::string localized_notes(const std::optional<std::string>& notes);

// Notice thread bodies: each shows its notice and, on a click, posts its action to the main thread.
void notify_latest_version(const shell::NotifyRequest& request);
void notify_new_version(const shell::NotifyRequest& request);
void notify_was_updated(const shell::NotifyRequest& request);
// Click actions (main thread).
void ignore_notification_click(const quarn::AppHandle& app);
void install_update_on_click(const quarn::AppHandle& app);

// Takes the pending update, writes the marker, verifies and installs it and restarts. Returns only when nothing was
// pending or the verification or the install failed; the update is dropped then.
void install_pending_update(const quarn::AppHandle& app);

// "just-updated.txt" in the application data directory; nothing when the directory cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> just_updated_path(const quarn::AppHandle& app);

// At start: reads and deletes the marker and, when it names the running version, tells the user (own thread).
void show_post_update_notice(const quarn::AppHandle& app);

}  // namespace harlume::updates
