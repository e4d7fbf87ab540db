// The body of an archive download as it arrives. It is written with write() into an unlinked temporary file
// (O_TMPFILE), so that the kernel copies it and memory pressure can write it out and drop it, instead of copying
// it into fresh heap memory that nothing but the OOM killer can take back; at the end the file is mapped read-only
// and handed over as the archive's bytes. An unlinked file leaves nothing behind, whenever the download ends.
//
// A helper thread reads back what has been written (from the page cache) and feeds it to the hasher of what the
// signature's check reads from the archive, while the bytes arrive, so that the check at the end has only to compare.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/minisign/minisign.h"
#include "updates/engine/archive_bytes.h"
#include "updates/engine/error.h"

namespace harlume::updates::engine {

class ArchiveBody {
public:
    // The file goes into the first of `folders` on a file system that keeps its files on a disk (not tmpfs), else
    // into the first that takes an unlinked file at all, else into memory (a memfd). With a `hasher`, the bytes are
    // digested as they come (when no helper thread can be started, finish() gives no digest).
    [[nodiscard]] static std::expected<ArchiveBody, UpdateError> create(
        const std::vector<std::filesystem::path>& folders, std::unique_ptr<minisign::Hasher> hasher);

    // Abandoning a body stops its helper thread and frees its file.
    ~ArchiveBody();
    ArchiveBody(ArchiveBody&&) noexcept;
    ArchiveBody& operator=(ArchiveBody&&) noexcept;
    ArchiveBody(const ArchiveBody&) = delete;
    ArchiveBody& operator=(const ArchiveBody&) = delete;

    // Fails when the file cannot take the piece (a full disk, a file size limit); the body is useless then.
    [[nodiscard]] std::expected<void, UpdateError> append(std::span<const std::uint8_t> piece);

    struct Finished {
        ArchiveBytes bytes;
        std::optional<minisign::DataDigest> digest;  // of exactly `bytes`, when they were hashed
    };
    // Ends the body once every piece has been appended (waiting for the hashing to catch up).
    [[nodiscard]] std::expected<Finished, UpdateError> finish();

    // Where the file lies (empty for a memory file).
    [[nodiscard]] const std::filesystem::path& folder() const;

private:
    class State;
    explicit ArchiveBody(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace harlume::updates::engine
