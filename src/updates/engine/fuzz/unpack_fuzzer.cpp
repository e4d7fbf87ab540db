// libFuzzer harness for unpacking an update archive from memory into a fresh folder: any bytes must unpack or fail
// with an error value, and nothing outside that folder may change (files beside it, a symbolic link and a hard-link
// target among them, and the process's working directory). Aborts on a violation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <system_error>

#include "updates/engine/unpack.h"

namespace {

namespace fs = std::filesystem;

// Every path under `root` but those under `skip`, with what can change about it: type, permission bits, link count,
// size and contents or link target.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> seen;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        if (path == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue;
        std::string what = std::to_string(status.st_mode) + " " + std::to_string(status.st_nlink) + " " +
                           std::to_string(status.st_size) + " ";
        if (S_ISLNK(status.st_mode)) {
            what += fs::read_symlink(path, error).string();
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            what.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        seen[path.lexically_relative(root).string()] = what;
    }
    return seen;
}

[[noreturn]] void violation(const char* what) {
    std::fprintf(stderr, "unpack_fuzzer: %s\n", what);
    std::abort();
}

// sandbox/outside holds a file, a folder and a link to the file; sandbox/work/into is the folder unpacked into.
const fs::path& sandbox() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "unpack-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) violation("no sandbox");
        const fs::path made = pattern;
        fs::create_directories(made / "outside" / "folder");
        fs::create_directories(made / "work");
        std::ofstream(made / "outside" / "secret") << "secret";
        fs::create_symlink("secret", made / "outside" / "link");
        std::atexit([] { fs::remove_all(sandbox()); });
        return made;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& root = sandbox();
    const fs::path into = root / "work" / "into";
    std::error_code error;
    fs::remove_all(into, error);
    if (!fs::create_directory(into, error)) violation("cannot create the folder to unpack into");
    const auto before = snapshot(root, into);
    const fs::path working = fs::current_path();

    const auto unpacked = harlume::updates::engine::unpack_update_archive(std::span(data, size), into);
    if (!unpacked && unpacked.error().to_string().empty()) violation("an error without a text");

    if (fs::current_path() != working) violation("the working directory changed");
    if (!fs::is_directory(fs::symlink_status(into))) violation("the folder unpacked into is no folder any more");
    if (snapshot(root, into) != before) violation("something outside the folder unpacked into changed");
    // Folders the archive made read-only must not keep the next run from starting afresh.
    for (auto it = fs::recursive_directory_iterator(into, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(into, error);
    return 0;
}
