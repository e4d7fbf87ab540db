// The build identity that the program and the update engine's module both carry: an ELF note in a loadable segment,
// so that an install can read it from the files of a new bundle without loading them, and the program can check
// that a module belongs to it before loading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace harlume::updates::engine::build_note {

// The note's owner name (with its terminating zero, as a note's name is stored) and type.
inline constexpr char OWNER[] = "Harlume";
inline constexpr std::uint32_t TYPE = 1;

// One note as it lies in the file: header, owner name and the build text with its zero, padded to four bytes.
template <std::size_t Size>
struct Note {
    std::uint32_t name_size;
    std::uint32_t description_size;
    std::uint32_t type;
    char name[sizeof(OWNER)];
    char description[(Size + 3) / 4 * 4];
};
static_assert(sizeof(OWNER) % 4 == 0, "the owner name keeps the description aligned");

}  // namespace harlume::updates::engine::build_note

// Puts the note of `build` (a string literal) into this object; one per linked file.
#define HARLUME_BUILD_NOTE(build)                                                                           \
    [[gnu::used, gnu::section(".note.harlume.build"), gnu::aligned(4)]] static const                      \
        ::harlume::updates::engine::build_note::Note<sizeof(build)> harlume_build_note {                  \
        sizeof(::harlume::updates::engine::build_note::OWNER), sizeof(build),                               \
            ::harlume::updates::engine::build_note::TYPE, "Harlume", build                                  \
    }
