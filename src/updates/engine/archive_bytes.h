// A downloaded update archive: a read-only view of its bytes that owns the memory behind them. Usually that memory
// is a mapping of an unlinked file that the kernel filled, so that under memory pressure the bytes can be written
// out and dropped instead of the program being killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace harlume::updates::engine {

class ArchiveBytes {
public:
    ArchiveBytes() = default;
    // Takes over a read-only mapping of `size` bytes at `data` (from mmap); unmapped when the bytes go.
    [[nodiscard]] static ArchiveBytes adopt_mapping(const void* data, std::size_t size);
    // A copy of `bytes` in a mapping of its own. Throws std::bad_alloc when there is no memory for it.
    [[nodiscard]] static ArchiveBytes copy_of(std::span<const std::uint8_t> bytes);

    ~ArchiveBytes();
    ArchiveBytes(ArchiveBytes&& other) noexcept;
    ArchiveBytes& operator=(ArchiveBytes&& other) noexcept;
    ArchiveBytes(const ArchiveBytes&) = delete;
    ArchiveBytes& operator=(const ArchiveBytes&) = delete;

    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] const std::uint8_t* begin() const { return data_; }
    [[nodiscard]] const std::uint8_t* end() const { return data_ + size_; }
    [[nodiscard]] std::span<const std::uint8_t> span() const { return {data_, size_}; }
    // NOLINTNEXTLINE(google-explicit-constructor): the bytes go wherever a byte span is read.
    operator std::span<const std::uint8_t>() const { return span(); }

private:
    ArchiveBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace harlume::updates::engine
