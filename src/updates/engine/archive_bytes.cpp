/*
 * Creates and releases the memory behind ArchiveBytes. A value either takes over an existing
 * read-only mapping or copies bytes into a fresh anonymous one. One live value owns each mapping
 * at a time: it hands the mapping on by move and unmaps it when destroyed.
 */
#include "updates/engine/archive_bytes.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace harlume::updates::engine {

ArchiveBytes ArchiveBytes::adopt_mapping(const void* data, std::size_t size) {
    // A zero size gives an empty value that holds no pointer, so its destructor unmaps nothing.
    return size == 0 ? ArchiveBytes() : ArchiveBytes(static_cast<const std::uint8_t*>(data), size);
}

ArchiveBytes ArchiveBytes::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    void* mapping = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    std::memcpy(mapping, bytes.data(), bytes.size());
    ::mprotect(mapping, bytes.size(), PROT_READ);
    return adopt_mapping(mapping, bytes.size());
}

ArchiveBytes::~ArchiveBytes() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

ArchiveBytes::ArchiveBytes(ArchiveBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ArchiveBytes& ArchiveBytes::operator=(ArchiveBytes&& other) noexcept {
    if (this != &other) {
        // The old mapping moves into a temporary that unmaps it at the end of the block, after
        // this value has taken over the other's.
        ArchiveBytes gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace harlume::updates::engine
