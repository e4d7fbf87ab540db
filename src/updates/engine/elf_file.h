// What an install or the module loader needs to know of an ELF file before it is ever run or loaded: that it is a
// whole file of the right kind for this machine, and which build it belongs to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace harlume::updates::engine {

enum class ElfKind {
    Program,       // an executable (position-dependent or not)
    SharedObject,  // a library or module
};

struct ElfFile {
    // The build identity the file carries (see build_note.h), when it carries one.
    std::optional<std::string> build;
};

struct ElfProblem {
    enum class Kind {
        Unreadable,    // reading the file failed: `error` says why
        NotElf,        // no ELF header: another format, or cut within the header
        OtherMachine,  // an ELF file of another class, byte order or processor, or not of the kind asked
        Damaged,       // an ELF file of this machine whose headers or loadable segments do not lie whole in it
    } kind;
    std::error_code error;
};

// Reads the headers of the ELF file open at `descriptor` (read with pread; the offset is not moved): this machine's
// class, byte order and processor, of `kind`, every program header and every loadable, dynamic and note segment
// inside the file, and the build note, if any.
[[nodiscard]] std::expected<ElfFile, ElfProblem> inspect_elf_file(int descriptor, ElfKind kind);

}  // namespace harlume::updates::engine
