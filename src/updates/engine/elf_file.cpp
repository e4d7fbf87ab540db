#include "updates/engine/elf_file.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "updates/engine/build_note.h"

// The ELF header of the running program, placed by the linker.
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace harlume::updates::engine {
namespace {

// Larger note segments than this are not read: ours is a few dozen bytes, the system's a few hundred.
constexpr std::uint64_t kLargestNotes = 1 << 16;

std::unexpected<ElfProblem> problem(ElfProblem::Kind kind, std::error_code error = {}) {
    return std::unexpected(ElfProblem{kind, error});
}

// Reads exactly `size` bytes at `offset`; false at the end of the file. errno is set on a failure.
bool read_exactly(int descriptor, void* into, std::size_t size, std::uint64_t offset, int& error) {
    auto* bytes = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(descriptor, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// True when [offset, offset + size) lies inside a file of `file_size` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    return offset <= file_size && size <= file_size - offset;
}

// The build text of our note among the notes of one segment, if it is there.
std::optional<std::string> build_of(const std::vector<char>& notes) {
    std::size_t at = 0;
    const auto align = [](std::uint64_t n) { return (n + 3) / 4 * 4; };
    while (notes.size() - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header{};
        std::memcpy(&header, notes.data() + at, sizeof header);
        at += sizeof header;
        const std::uint64_t name_end = at + align(header.n_namesz);
        const std::uint64_t end = name_end + align(header.n_descsz);
        if (align(header.n_namesz) > notes.size() - at || end > notes.size()) return std::nullopt;
        const std::string_view name(notes.data() + at, header.n_namesz);
        if (header.n_type == build_note::TYPE && name == std::string_view(build_note::OWNER, sizeof build_note::OWNER)) {
            std::string build(notes.data() + name_end, header.n_descsz);
            build.resize(std::strlen(build.c_str()));  // the stored text ends with its zero
            return build;
        }
        at = static_cast<std::size_t>(end);
    }
    return std::nullopt;
}

}  // namespace

std::expected<ElfFile, ElfProblem> inspect_elf_file(int descriptor, ElfKind kind) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return problem(ElfProblem::Kind::Unreadable, {errno, std::system_category()});
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    int error = 0;
    const auto unreadable_or = [&](ElfProblem::Kind otherwise) {
        return error != 0 ? problem(ElfProblem::Kind::Unreadable, {error, std::system_category()}) : problem(otherwise);
    };

    ElfW(Ehdr) header{};
    if (!read_exactly(descriptor, &header, sizeof header, 0, error) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return unreadable_or(ElfProblem::Kind::NotElf);
    }
    const ElfW(Ehdr)& own = __ehdr_start;
    const bool wanted_type = kind == ElfKind::SharedObject ? header.e_type == ET_DYN
                                                           : header.e_type == ET_EXEC || header.e_type == ET_DYN;
    if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] ||
        header.e_ident[EI_DATA] != own.e_ident[EI_DATA] || header.e_machine != own.e_machine || !wanted_type) {
        return problem(ElfProblem::Kind::OtherMachine);
    }

    // The program headers, whole, as the system's loader reads them.
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
        !inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), file_size)) {
        return problem(ElfProblem::Kind::Damaged);
    }
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (!read_exactly(descriptor, segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff, error)) {
        return unreadable_or(ElfProblem::Kind::Damaged);
    }

    // Every segment whose bytes the loader maps or reads must lie in the file: a mapping past its end faults (SIGBUS)
    // at the first touch, long after the load "succeeded".
    ElfFile file;
    bool loads = false;
    for (const auto& segment : segments) {
        switch (segment.p_type) {
            case PT_LOAD:
                loads = true;
                if (segment.p_filesz > segment.p_memsz) return problem(ElfProblem::Kind::Damaged);
                [[fallthrough]];
            case PT_DYNAMIC:
            case PT_INTERP:
            case PT_NOTE:
                if (!inside(segment.p_offset, segment.p_filesz, file_size)) return problem(ElfProblem::Kind::Damaged);
                break;
            default:
                break;
        }
        if (segment.p_type != PT_NOTE || file.build || segment.p_filesz > kLargestNotes) continue;
        std::vector<char> notes(segment.p_filesz);
        if (!read_exactly(descriptor, notes.data(), notes.size(), segment.p_offset, error)) {
            return unreadable_or(ElfProblem::Kind::Damaged);
        }
        file.build = build_of(notes);
    }
    if (!loads) return problem(ElfProblem::Kind::Damaged);
    return file;
}

}  // namespace harlume::updates::engine
