// Download of an update archive: the whole body kept as it arrives, progress reported chunk by chunk, then the
// signature verified. The bytes are handed over read-only; the file behind them is unlinked from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "updates/engine/archive_bytes.h"
#include "updates/engine/error.h"

namespace harlume::updates::engine {

struct Update;

inline constexpr std::string_view kArchiveAccept = "application/octet-stream";
// The largest archive a download takes in; a build setting (HARLUME_MAX_ARCHIVE_BYTES), far above any real bundle.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = HARLUME_MAX_ARCHIVE_BYTES;

// Called for every chunk as it arrives: its length and the announced body length (the same on every call).
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once, after the last chunk.
using FinishCallback = std::function<void()>;

// Fetches `update.download_url` and verifies the body against the update's signature. The callbacks run on the
// awaiting task, in order, and never after the operation has ended or been abandoned. A status outside 200 to 299
// is a Network error; a failure to connect or to read the body, or a body above MAX_ARCHIVE_BYTES, is an HttpClient
// error (then no `on_finish`). The record must outlive the operation.
[[nodiscard]] asio::awaitable<std::expected<ArchiveBytes, UpdateError>> download_update(
    const Update& update, ChunkCallback on_chunk, FinishCallback on_finish);

// Verifies `archive` against the update, then replaces the application bundle with the one inside it.
[[nodiscard]] std::expected<void, UpdateError> install_update(const Update& update,
                                                              std::span<const std::uint8_t> archive);

// download_update, then the install of the bytes it verified (without verifying them again).
[[nodiscard]] asio::awaitable<std::expected<void, UpdateError>> download_and_install(const Update& update,
                                                                                     ChunkCallback on_chunk,
                                                                                     FinishCallback on_finish);

// The value of a Content-Length header as reported: an unsigned 64-bit decimal number with at most one leading
// "+", in a value of visible ASCII and tabs; anything else reports no length.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The status code, a blank, and its standard reason phrase or "<unknown status code>".
[[nodiscard]] std::string status_text(std::uint16_t status);

}  // namespace harlume::updates::engine
