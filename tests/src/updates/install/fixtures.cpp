/*
 * Test helpers for the bundle install. `write_tree` and `read_tree` convert between a `Tree` map
 * and real folders, and show any file holding the bytes of /bin/true as "program". `tar_gz` runs
 * the tar tool, while `write_archive` uses libarchive's writer for entries tar will not produce,
 * such as foreign owners, setuid modes and hard links that carry data, which it patches into the
 * raw tar afterwards. `Scratch` and `ScopedEnv` undo their temporary folder or variable when they
 * go. `in_child` forks, runs a preparation and then a body, and sends the body's report back
 * through a pipe. `private_mounts` and `become_nobody` are such preparations, and they answer
 * "skip:" text when the system does not allow them.
 */
#include "fixtures.h"

#include "quarn/executable.h"
#include "tests/support/main_program.h"

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/tool.h"

namespace install_test {

namespace {

// Reads the whole file as binary; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Write callback for libarchive. `data` is the vector given to archive_write_open, and returning
// `size` tells the writer that every byte was taken.
la_ssize_t append_to_vector(archive*, void* data, const void* buffer, size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(data);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

}  // namespace

const std::string& main_program_name() {
    // Built once, on first use, from the running program's name.
    static const std::string name = "Contents/MacOS/" + harlume::testing::running_program_name();
    return name;
}

const std::string& program_bytes() {
    // Read once and then compared with every file that read_tree visits.
    static const std::string contents = read_file("/bin/true");
    return contents;
}

// Values are "dir", "link:<target>", kProgram or "file:<contents>", and parent folders are created
// as needed. Modes are set explicitly, so the umask has no effect. An existing file is truncated
// and rewritten, while an existing symlink path makes create_symlink throw.
void write_tree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [name, value] : tree) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        if (value == "dir") {
            fs::create_directories(path);
        } else if (value.starts_with("link:")) {
            fs::create_symlink(value.substr(5), path);
        } else if (value == kProgram) {
            std::ofstream(path, std::ios::binary) << program_bytes();
            fs::permissions(path, fs::perms(0755));
        } else if (value.starts_with("file:")) {
            std::ofstream(path, std::ios::binary) << value.substr(5);
            fs::permissions(path, name.find("MacOS/") != std::string::npos ? fs::perms(0755) : fs::perms(0644));
        } else {
            // Any other value throws, so a mistyped Tree fails loudly instead of being skipped.
            throw std::invalid_argument("tree value " + value);
        }
    }
}

Tree read_tree(const fs::path& root) {
    Tree tree;
    std::error_code error;
    // The error_code overload keeps a missing root from throwing; it reads as an empty tree.
    if (!fs::exists(fs::symlink_status(root, error))) return tree;
    // The iterator does not follow symlinks to folders by default, so each link is recorded as
    // "link:" and never entered.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // generic_string uses '/' separators, which matches the keys of a Tree.
        const std::string name = it->path().lexically_relative(root).generic_string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[name] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[name] = "dir";
        } else if (std::string contents = read_file(it->path()); contents == program_bytes()) {
            tree[name] = kProgram;
        } else {
            tree[name] = "file:" + contents;
        }
    }
    return tree;
}

std::vector<std::uint8_t> tar_gz(const fs::path& directory, const std::vector<std::string>& names,
                                 const std::vector<std::string>& options) {
    // "-czf -" sends the gzip archive to standard output. Options such as "-T /dev/null" or
    // "--sparse" go before the names.
    std::vector<std::string> argv{"tar", "-czf", "-", "-C", directory.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), names.begin(), names.end());
    const auto tar = harlume::testing::run_tool(argv, std::chrono::seconds(60));
    // A failing tar throws and fails the test that is building the archive.
    if (!tar.ok()) throw std::runtime_error("tar failed: " + tar.describe());
    return {tar.output.begin(), tar.output.end()};
}

namespace {

// The header of the regular file `name` in an uncompressed tar archive turned into a hard link to `target`, its data
// kept: a pax header before it (libarchive's reader keeps a hard link's data then).
void make_hard_link_with_data(std::vector<std::uint8_t>& tar, const std::string& name, const std::string& target) {
    // Walks the 512-byte tar blocks, where each header is followed by its data rounded up to whole
    // blocks. In the header, the name is at offset 0 (100 bytes), the octal size at 124, the
    // checksum at 148, the type flag at 156 and the link name at 157.
    constexpr std::size_t kBlock = 512;
    // A header block that starts with a zero byte marks the end of the archive, which stops the
    // walk.
    for (std::size_t at = 0; at + kBlock <= tar.size() && tar[at] != 0;) {
        char* header = reinterpret_cast<char*>(tar.data() + at);
        // The size field holds 12 bytes of octal text; a pax extended header is skipped by its own
        // size, just like a file.
        const std::size_t size = std::strtoull(std::string(header + 124, 12).c_str(), nullptr, 8);
        // Only a regular file (type '0') whose 100-byte name field equals `name` matches, so a
        // name stored only in a pax header is never found.
        if (header[156] == '0' && std::string(header, ::strnlen(header, 100)) == name) {
            header[156] = '1';
            std::memset(header + 157, 0, 100);
            std::memcpy(header + 157, target.data(), std::min<std::size_t>(target.size(), 100));
            // The checksum is the byte sum of the header with its own eight bytes counted as
            // spaces. It is then written as six octal digits and a NUL, and the eighth byte stays
            // a space.
            std::memset(header + 148, ' ', 8);
            unsigned sum = 0;
            for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(header[i]);
            std::snprintf(header + 148, 8, "%06o", sum);
            return;
        }
        // Example: a file of 1 byte advances by 512 + 512, and one of 1025 bytes advances by 512 +
        // 1536.
        at += kBlock + (size + kBlock - 1) / kBlock * kBlock;
    }
    throw std::runtime_error("no file " + name + " in the archive");
}

}  // namespace

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    archive* writer = archive_write_new();
    // The raw format with a gzip filter makes the data of the single entry exactly the contents of
    // one gzip member.
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_raw(writer);
    archive_write_set_bytes_in_last_block(writer, 1);  // no zeros after the member
    archive_write_open(writer, &out, nullptr, append_to_vector, nullptr);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    // The raw format still needs one header before data can be written; the entry only marks a
    // regular file.
    archive_write_header(writer, entry);
    archive_write_data(writer, bytes.data(), bytes.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::vector<std::uint8_t> write_archive(const std::vector<Entry>& entries, bool compressed) {
    std::vector<std::uint8_t> bytes;
    archive* writer = archive_write_new();
    // Full pax writes a header for a time to the nanosecond, which a hard link with data needs.
    const bool with_payload =
        std::any_of(entries.begin(), entries.end(), [](const Entry& item) { return !item.payload.empty(); });
    // The plain pax form is chosen only when some entry carries a payload, so all other archives
    // keep the restricted format.
    if (with_payload) {
        archive_write_set_format_pax(writer);
    } else {
        archive_write_set_format_pax_restricted(writer);
    }
    archive_write_open(writer, &bytes, nullptr, append_to_vector, nullptr);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, item.mtime, 0);
        archive_entry_set_uid(entry, item.uid);
        archive_entry_set_gid(entry, item.gid);
        switch (item.kind) {
        case Entry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // A mode of 0 means the default: 0644 for files and hard links, 0755 for folders.
            archive_entry_set_perm(entry, item.mode ? item.mode : 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case Entry::Kind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, item.mode ? item.mode : 0755);
            break;
        case Entry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_copy_symlink(entry, item.data.c_str());
            break;
        case Entry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, item.mode ? item.mode : 0644);
            // Without a payload, the entry is an ordinary hard link with no data. With one, it is
            // written as a regular file of the payload's size, and its timestamp with 5
            // nanoseconds forces a pax header; the later patch turns it into a link.
            if (item.payload.empty()) {
                archive_entry_copy_hardlink(entry, item.data.c_str());
            } else {
                // Written as a file with a pax header, turned into a link below.
                archive_entry_set_mtime(entry, item.mtime, 5);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.payload.size()));
            }
            break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("archive header: ") + archive_error_string(writer));
        }
        // Only files and hard links write data; a hard link without payload writes zero bytes.
        if (item.kind == Entry::Kind::File) archive_write_data(writer, item.data.data(), item.data.size());
        if (item.kind == Entry::Kind::Hardlink) archive_write_data(writer, item.payload.data(), item.payload.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // The patch runs after close has flushed every block, and before gzip, while the tar bytes can
    // still be addressed by offset.
    for (const auto& item : entries) {
        if (item.kind == Entry::Kind::Hardlink && !item.payload.empty()) {
            make_hard_link_with_data(bytes, item.name, item.data);
        }
    }
    return compressed ? gzip(bytes) : bytes;
}

Scratch::Scratch() {
    // mkdtemp replaces the XXXXXX in place and creates the folder as 0700. Setting 0755 lets
    // another user, such as nobody in a child, walk it.
    char pattern[] = "/tmp/harlume-install-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
}

// Errors are ignored, so the destructor never throws; the whole tree is removed.
Scratch::~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The previous value is saved so the destructor can restore it; a variable that was unset is
    // unset again.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// Each failure before the fork returns its text as the report, so the caller sees it as a failed
// body.
std::string in_child(const std::function<std::string()>& prepare, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    // The child runs `body` only when `prepare` returned "", so "skip:" text or any other text
    // from `prepare` becomes the report unchanged. An exception becomes "exception: " followed by
    // its text.
    if (child == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = prepare();
            if (report.empty()) report = body();
        } catch (const std::exception& error) {
            report = std::string("exception: ") + error.what();
        }
        std::size_t written = 0;
        while (written < report.size()) {
            const ssize_t n = ::write(fds[1], report.data() + written, report.size() - written);
            // A failed or zero-length write stops the loop, and whatever was sent becomes the
            // report.
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its own write end first, so the read loop ends at EOF as soon as the child
    // exits.
    std::string report;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crash or a nonzero exit is reported with the raw wait status, which no expected report
    // equals.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally, status " + std::to_string(status);
    }
    return report;
}

std::string private_mounts() {
    // A new mount namespace, with / made recursively private, keeps the child's mounts from
    // spreading to the rest of the system. Both steps need privilege; when either fails, the child
    // answers "skip:" text.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no private mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("skip: mounts cannot be made private: ") + std::strerror(errno);
    }
    return "";
}

std::string become_nobody() {
    if (::geteuid() != 0) return "skip: switching to an unprivileged user needs root";
    // The install looks for the new bundle's main program under the running program's name, which a program finds
    // once, at start. Found here while still root: as nobody, a build tree in a private home folder (mode 0700)
    // cannot be walked.
    (void)quarn::current_executable_path();
    // The groups and gid are dropped while the process is still root, because once setresuid has
    // given up root, setgroups and setresgid would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        return std::string("skip: cannot become nobody: ") + std::strerror(errno);
    }
    return "";
}

}  // namespace install_test
