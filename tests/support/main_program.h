// An update is only installed when its bundle can start: it must hold, under Contents/MacOS, a program for this
// machine named as the running program. Tests put a copy of /bin/true there.
#pragma once

#include <filesystem>
#include <string>

namespace harlume::testing {

// The file name of the running program, which the install looks for in the new bundle.
inline std::string running_program_name() {
    return std::filesystem::canonical("/proc/self/exe").filename().string();
}

// Writes a real program for this machine (a copy of /bin/true) as `bundle`'s main program; answers its path.
inline std::filesystem::path put_main_program(const std::filesystem::path& bundle) {
    const auto program = bundle / "Contents" / "MacOS" / running_program_name();
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/true", program, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    return program;
}

}  // namespace harlume::testing
