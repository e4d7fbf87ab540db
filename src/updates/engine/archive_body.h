// The body of an archive download as it arrives: one byte vector, sized up front from the announced length (within
// a bound) and grown when the body runs past it. A helper thread asks the kernel to back its pages just ahead of the
// writer (cheaper than a page fault at the first touch of each) and, for a pre-hashed signature, computes the body's
// BLAKE2b-512 digest while the bytes arrive, so that the check at the end has only to compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/minisign/minisign.h"

namespace harlume::updates::engine {

class ArchiveBody {
public:
    // `announced_length` sizes the buffer, never beyond `reserve_limit`; it is not trusted otherwise. With `hash`, the
    // bytes are digested as they come (when no helper thread can be started, finish() gives no digest and the writer
    // backs the pages itself).
    ArchiveBody(std::optional<std::uint64_t> announced_length, std::size_t reserve_limit, bool hash);
    // Abandoning a body stops its helper thread.
    ~ArchiveBody();
    ArchiveBody(const ArchiveBody&) = delete;
    ArchiveBody& operator=(const ArchiveBody&) = delete;

    void append(std::span<const std::uint8_t> piece);

    struct Finished {
        std::vector<std::uint8_t> bytes;
        std::optional<minisign::Digest> digest;  // of exactly `bytes`, when they were hashed
    };
    // Ends the body once every piece has been appended (waiting for the hashing to catch up).
    [[nodiscard]] Finished finish();

private:
    class Helper;

    void grow(std::size_t needed);
    void back_ahead(std::size_t end);

    std::vector<std::uint8_t> bytes_;
    std::size_t backed_ = 0;  // without a helper: bytes_'s storage is backed before this offset
    std::unique_ptr<Helper> helper_;
    bool hash_ = false;
};

}  // namespace harlume::updates::engine
