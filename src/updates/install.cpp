// Installing the pending update, the restart, and the notice after an update.
#include <cstdint>
#include <fstream>
#include <utility>

#include "base/file/read.h"
#include "shell/notifications.h"
#include "updates/engine/install.h"
#include "updates/engine/signature.h"
#include "updates/text.h"
#include "updates/updates.h"

namespace harlume::updates {
namespace {

std::optional<PendingUpdate> take_pending(const quarn::AppHandle& app) {
    auto& slot = app.state<Updates>().pending;
    std::scoped_lock lock(slot.lock);
    return std::exchange(slot.value, std::nullopt);
}

// The version being installed and its notes, for the next start; failures are ignored.
void write_marker(const quarn::AppHandle& app, const engine::Update& update) {
    const auto path = just_updated_path(app);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    const std::string content = notes_and_text(update.version, localized_notes(update.body));
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A marker holds a version and release notes; anything larger is not one.
constexpr std::uintmax_t kMaxMarkerSize = 32 * 1024 * 1024;

// The file's text when it is a regular file that reads whole as UTF-8; nullopt for anything else (a folder, a pipe, a
// read that fails part way, a file far too large), without throwing: start-up goes on either way.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto content = file::read_regular_file(path, kMaxMarkerSize);
    if (!content || !is_valid_utf8(*content)) return std::nullopt;
    return content;
}

}  // namespace

void install_pending_update(const quarn::AppHandle& app) {
    // 1. Take: the slot is empty from here on, whatever the install does.
    auto pending = take_pending(app);
    if (!pending) return;
    // 2. The marker, before anything can restart the program.
    write_marker(app, pending->update);
    // 3. Verify again: the bytes have waited in memory since the download.
    if (!engine::verify_update_signature(pending->update, pending->bytes)) return;
    // 4. Install.
    const auto installed = engine::install_macos_bundle(pending->update, pending->bytes);
    pending.reset();
    if (!installed) return;
    // 5. Restart into the new version; this does not return.
    app.restart();
}

std::optional<std::filesystem::path> just_updated_path(const quarn::AppHandle& app) {
    auto directory = app.path().app_data_dir();
    if (!directory) return std::nullopt;
    return *directory / JUST_UPDATED_FILE;
}

void show_post_update_notice(const quarn::AppHandle& app) {
    const auto path = just_updated_path(app);
    if (!path) return;
    // A marker that cannot be read as UTF-8 text stays where it is.
    const auto content = read_utf8_file(*path);
    if (!content) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);

    const std::string_view text = *content;
    const auto line_feed = text.find('\n');
    const auto version = trim_white_space(text.substr(0, line_feed));
    const auto notes =
        line_feed == std::string_view::npos ? std::string_view() : trim_white_space(text.substr(line_feed + 1));
    if (version != app.package_info().version.to_string()) return;

    shell::NotifyRequest request{app, FMT_WAS_UPDATED_TITLE.format(version),
                                 notes.empty() ? std::string(TEXT_READY.get()) : std::string(notes)};
    shell::spawn_detached([request = std::move(request)] { notify_was_updated(request); });
}

void notify_was_updated(const shell::NotifyRequest& request) {
    shell::run_notification(request, ignore_notification_click);
}

}  // namespace harlume::updates
