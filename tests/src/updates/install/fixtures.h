// Bundles on disk, archives made by tar and by libarchive's writer, and child processes for the install tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace install_test {

namespace fs = std::filesystem;

// A folder tree as text: relative path -> "dir", "file:<contents>", "link:<target>" or "program" (a file holding
// the bytes of /bin/true, so that a failure does not print them).
using Tree = std::map<std::string, std::string>;

// The main program of a bundle that can start: a copy of /bin/true under the running program's name.
[[nodiscard]] const std::string& main_program_name();  // "Contents/MacOS/<name of this program>"
inline constexpr const char* kProgram = "program";   // a copy of /bin/true, as a Tree shows it
[[nodiscard]] const std::string& program_bytes();     // the bytes of /bin/true

// Writes `tree` under `root` (which is created); modes as given ("file" 0644, files under "MacOS/" 0755; "program"
// 0755).
void write_tree(const fs::path& root, const Tree& tree);
// Reads the tree under `root` (empty when `root` is missing).
[[nodiscard]] Tree read_tree(const fs::path& root);

// `tar -czf - -C <directory> <names...>`.
[[nodiscard]] std::vector<std::uint8_t> tar_gz(const fs::path& directory, const std::vector<std::string>& names,
                                               const std::vector<std::string>& options = {});

// One entry of an archive made by libarchive's writer, for the archives tar does not make.
struct Entry {
    enum class Kind { File, Dir, Symlink, Hardlink } kind = Kind::File;
    std::string name;
    std::string data;  // contents of a file, or the target of a link
    unsigned mode = 0;  // a file's or folder's permission bits, setuid and setgid included; 0: 0644 (folders 0755)
    std::string payload;  // data a hard link carries, as a pax archive may (libarchive's writer would drop it)
    long uid = 0;
    long gid = 0;
    long mtime = 1700000000;
};
[[nodiscard]] std::vector<std::uint8_t> write_archive(const std::vector<Entry>& entries, bool gzip = true);
// `bytes` as one gzip member.
[[nodiscard]] std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes);

// A private temporary folder, readable by everyone, removed when the handle goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for the life of the handle.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Runs `body` in a child process and answers its report: "" when it returned "", else what it returned.
// When `prepare` (run first in the child) answers a text starting with "skip:", the child reports it unchanged.
[[nodiscard]] std::string in_child(const std::function<std::string()>& prepare,
                                   const std::function<std::string()>& body);
// Child preparations: a private mount namespace; the unprivileged user "nobody".
[[nodiscard]] std::string private_mounts();
[[nodiscard]] std::string become_nobody();
inline constexpr unsigned kNobody = 65534;

}  // namespace install_test
