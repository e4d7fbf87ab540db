// The engine's page commands under the plugin name "updater": check, download, download_and_install and install.
//
// What outlives one call is kept in the calling webview's resource table: the Update record a check found, and the
// archive a download fetched and verified. The page holds their numeric ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarn/ipc.h"
#include "updates/engine/archive_bytes.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {

// An Update record stored by `check`; never changed once stored.
struct UpdateResource {
    static constexpr std::string_view RESOURCE_NAME = "harlume::updates::engine::Update";
    Update update;
};

// A whole archive whose signature passed verification against the Update it was downloaded for.
struct DownloadedBytes {
    static constexpr std::string_view RESOURCE_NAME = "harlume::updates::engine::DownloadedBytes";
    ArchiveBytes bytes;
};

// The plugin's command dispatcher: starts a known command as a detached task on the runtime and answers true at
// once (the task answers the page when it ends); false for any other command name.
bool updater_invoke_handler(const quarn::Invoke& invoke);

// The events of one download as the page's channel receives them (compact JSON, keys in this order).
[[nodiscard]] std::string download_started_event(std::optional<std::uint64_t> content_length);
[[nodiscard]] std::string download_progress_event(std::uint64_t chunk_length);
[[nodiscard]] std::string download_finished_event();

}  // namespace harlume::updates::engine
