// One check for a new version, the release notes in the user's language, and the notices before an update.
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/notifications.h"
#include "updates/engine/check.h"
#include "updates/engine/download.h"
#include "updates/text.h"
#include "updates/updates.h"

namespace harlume::updates {
namespace {

// The updater of this application with the built-in configuration and nothing added; nothing when it cannot be
// made or the release check fails.
asio::awaitable<std::optional<engine::Update>> ask_for_update(const quarn::AppHandle& app) {
    auto updater = engine::build_updater(engine::builder_from_state(app));
    if (!updater) co_return std::nullopt;
    auto found = co_await engine::check_release(*updater);
    if (!found || !*found) co_return std::nullopt;
    co_return std::move(**found);
}

void store_pending(const quarn::AppHandle& app, PendingUpdate update) {
    auto& slot = app.state<Updates>().pending;
    std::scoped_lock lock(slot.lock);
    slot.value = std::move(update);  // the one it replaces is released here, under the lock
}

// The tray item offers the update; the text is applied on the main thread while this task waits, lock held.
void offer_in_tray(const quarn::AppHandle& app, std::string_view version) {
    auto& slot = app.state<Updates>().menu_item;
    std::scoped_lock lock(slot.lock);
    if (slot.value) (void)slot.value->set_text(FMT_UPDATE_TO_RESTART.format(version));
}

}  // namespace

std::string notes_and_text(std::string_view first, std::string_view second) {
    std::string joined(first);
    joined += '\n';
    joined += second;
    return joined;
}

std::string localized_notes(const std::optional<std::string>& notes) {
    const std::string trimmed(trim_white_space(notes.value_or(std::string())));
    // The JSON reader skips a byte-order mark before the value; notes that start with one are not a JSON text.
    if (trimmed.starts_with("\xEF\xBB\xBF")) return trimmed;
    const auto parsed = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return trimmed;
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) return trimmed;
    }
    const auto code = std::string(shell::LANGUAGE_CODES[static_cast<std::size_t>(shell::current_language())]);
    if (auto found = parsed.find(code); found != parsed.end()) return found->get<std::string>();
    if (auto found = parsed.find("en"); found != parsed.end()) return found->get<std::string>();
    return {};
}

asio::awaitable<void> check_for_updates(quarn::AppHandle app, CheckMode mode) {
    // A task that outlived its application (tests release one application after another) has nothing to do.
    if (app.has_ended()) co_return;
    // 1.-3. Ask; a failure counts as nothing found.
    auto found = co_await ask_for_update(app);
    if (!found) {
        if (mode.report_none) {
            shell::spawn_detached([request = shell::NotifyRequest{app, std::string(NOTICE_TITLE),
                                                                  std::string(TEXT_LATEST_VERSION.get())}] {
                notify_latest_version(request);
            });
        }
        co_return;
    }
    // 4. Download; the engine verifies the signature before it hands the bytes over. Failures end the check silently.
    auto bytes = co_await engine::download_update(*found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!bytes) co_return;
    // 5. Prepare.
    const std::string version = found->version;
    const std::string notes = localized_notes(found->body);
    // 6. Store, replacing whatever was pending.
    store_pending(app, PendingUpdate{std::move(*found), std::move(*bytes)});
    // 7. The first check of a run installs at once (and restarts), or ends without a word.
    if (mode.install_now) {
        install_pending_update(app);
        co_return;
    }
    // 8. Announce.
    offer_in_tray(app, version);
    const std::string hint(TEXT_CLICK_TO_UPDATE.get());
    shell::NotifyRequest request{app, FMT_NEW_VERSION_TITLE.format(version),
                                 notes.empty() ? hint : notes_and_text(notes, hint)};
    shell::spawn_detached([request = std::move(request)] { notify_new_version(request); });
}

void notify_latest_version(const shell::NotifyRequest& request) {
    shell::run_notification(request, ignore_notification_click);
}

void notify_new_version(const shell::NotifyRequest& request) {
    shell::run_notification(request, install_update_on_click);
}

void ignore_notification_click(const quarn::AppHandle&) {}

void install_update_on_click(const quarn::AppHandle& app) { install_pending_update(app); }

}  // namespace harlume::updates
