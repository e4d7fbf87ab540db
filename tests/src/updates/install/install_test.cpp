// The bundle install over real bundles in temporary folders, with archives made by tar and by libarchive's writer.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "fixtures.h"
#include "updates/engine/install.h"
#include "updates/engine/unpack.h"

namespace {

using namespace install_test;
using harlume::updates::engine::install_macos_bundle;
using harlume::updates::engine::MainThreadDispatch;
using harlume::updates::engine::UpdateErrorKind;
using Kind = Entry::Kind;

Tree with_main_program(Tree tree) {
    tree[main_program_name()] = kProgram;
    return tree;
}

const Tree kOld = with_main_program({
    {"Contents", "dir"},
    {"Contents/Info.plist", "file:old"},
    {"Contents/MacOS", "dir"},
    {"Contents/MacOS/harlume", "file:old program"},
    {"Contents/Resources", "dir"},
    {"Contents/Resources/old.txt", "file:only in the old version"},
});

const Tree kNew = with_main_program({
    {"Contents", "dir"},
    {"Contents/Info.plist", "file:new"},
    {"Contents/MacOS", "dir"},
    {"Contents/MacOS/harlume", "file:new program"},
    {"Contents/Frameworks", "dir"},
    {"Contents/Frameworks/Web.framework", "dir"},
    {"Contents/Frameworks/Web.framework/Versions", "dir"},
    {"Contents/Frameworks/Web.framework/Versions/A", "dir"},
    {"Contents/Frameworks/Web.framework/Versions/A/web.so", "file:extension"},
    {"Contents/Frameworks/Web.framework/Versions/Current", "link:A"},
});

const MainThreadDispatch kRunAtOnce = [](std::function<void()> task) -> quarn::Result<> {
    task();
    return {};
};

// A root folder with an installed bundle, a temporary folder on the same disk, a home and a folder outside.
class InstallTest : public ::testing::Test {
protected:
    InstallTest() {
        write_tree(bundle(), kOld);
        fs::create_directories(tmp());
        fs::permissions(tmp(), fs::perms(01777));
        fs::create_directories(root() / "home");
        write_tree(root() / "outside", {{"secret", "file:secret"}, {"folder", "dir"}});
        write_tree(root() / "stage" / "X.app", kNew);
    }

    [[nodiscard]] fs::path root() const { return scratch_.path(); }
    [[nodiscard]] fs::path bundle() const { return root() / "Applications" / "Harlume.app"; }
    [[nodiscard]] fs::path tmp() const { return root() / "tmp"; }
    [[nodiscard]] fs::path stage() const { return root() / "stage"; }
    [[nodiscard]] fs::path unpack_folder() const { return root() / "unpacked"; }

    // Unpacks `archive` into unpack_folder(), emptied first.
    [[nodiscard]] std::expected<void, harlume::updates::engine::IoError> unpack_afresh(
        std::span<const std::uint8_t> archive) const {
        fs::remove_all(unpack_folder());
        fs::create_directories(unpack_folder());
        return harlume::updates::engine::unpack_update_archive(archive, unpack_folder());
    }

    Scratch scratch_;
    ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
    ScopedEnv home_{"HOME", (root() / "home").string()};
};

// The exit status of `program` run without arguments; -1 when it could not be run or did not exit.
int runs(const fs::path& program) {
    const int status = std::system(("'" + program.string() + "' >/dev/null 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) != 127 && WEXITSTATUS(status) != 126 ? WEXITSTATUS(status) : -1;
}

Tree with_prefix(const Tree& tree, const std::string& prefix) {
    Tree out;
    for (const auto& [name, value] : tree) {
        if (name.starts_with(prefix)) out[name.substr(prefix.size())] = value;
    }
    return out;
}

// What a change of mode, owner, times or links shows under `root` (itself included), without following links: the
// change time moves with any of them, even a chmod to the same mode.
std::map<std::string, std::string> statuses(const fs::path& root) {
    std::map<std::string, std::string> seen;
    const auto add = [&](const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return;
        seen[path.lexically_relative(root).string()] =
            std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) +
            " links " + std::to_string(status.st_nlink) + " modified " + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + " changed " + std::to_string(status.st_ctim.tv_sec) + "." +
            std::to_string(status.st_ctim.tv_nsec);
    };
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
    return seen;
}

TEST_F(InstallTest, ArchiveLayoutsMapOntoTheUpdateFolder) {
    // Permission bits and times come from the archive; the umask does not apply.
    fs::permissions(stage() / "X.app/Contents/Info.plist", fs::perms(0640));
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (stage() / "X.app/Contents/MacOS/harlume").c_str(), times, 0), 0);
    fs::create_hard_link(stage() / "X.app/Contents/Info.plist", stage() / "X.app/Contents/Info.copy");

    Tree top = kNew;
    top["Contents/Info.copy"] = "file:new";
    Tree dotted;
    dotted["X.app"] = "dir";
    for (const auto& [name, value] : top) dotted["X.app/" + name] = value;

    // Only the first layout is a bundle that can start (the install refuses the others before the swap, below).
    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        Tree expected;
    };
    const Case cases[] = {
        {"X.app/...", tar_gz(stage(), {"X.app"}), top},
        {"no common top folder", tar_gz(stage() / "X.app", {"Contents"}), with_prefix(top, "Contents/")},
        {"./X.app/...", tar_gz(stage(), {"."}), dotted},
        {"no entries", tar_gz(stage(), {}, {"-T", "/dev/null"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = unpack_folder();
        const auto unpacked = unpack_afresh(c.archive);
        ASSERT_TRUE(unpacked) << unpacked.error().to_string();
        EXPECT_EQ(read_tree(folder), c.expected);
    }

    ASSERT_TRUE(install_macos_bundle(bundle() / "", kRunAtOnce, cases[0].archive));
    EXPECT_EQ(read_tree(bundle()), top);
    EXPECT_EQ(read_tree(tmp()), Tree{}) << "temporary folders left behind";
    EXPECT_EQ(read_tree(bundle().parent_path()).size(), top.size() + 1);
    EXPECT_EQ(fs::status(bundle()).permissions(), fs::perms(0755));
    const fs::path contents = bundle() / "Contents";
    struct stat status {};
    ASSERT_EQ(::stat((contents / "MacOS/harlume").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(fs::status(contents / "MacOS/harlume").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(contents / "Info.plist").permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::equivalent(contents / "Info.plist", contents / "Info.copy"));
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `elf` with its processor changed to another one.
std::string for_another_machine(std::string elf) {
    std::uint16_t machine = 0;
    std::memcpy(&machine, elf.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    machine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    std::memcpy(elf.data() + offsetof(Elf64_Ehdr, e_machine), &machine, sizeof machine);
    return elf;
}

// `elf` cut one byte short of the end of its last loadable segment: the headers whole, a segment not.
std::string cut_in_its_segments(std::string elf) {
    Elf64_Ehdr header{};
    std::memcpy(&header, elf.data(), sizeof header);
    std::uint64_t end = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) end = std::max<std::uint64_t>(end, segment.p_offset + segment.p_filesz);
    }
    elf.resize(end - 1);
    return elf;
}

// A bundle that could not start once in place is refused after unpacking, before the swap: the archive must hold
// Contents/MacOS/<name of the running program> as a regular, executable ELF file for this machine.
TEST_F(InstallTest, BundlesThatCannotStartAreRefusedBeforeTheSwap) {
    const std::string& elf = program_bytes();
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    const auto changed = [&](std::size_t offset, char value) {
        std::string bytes = elf;
        bytes[offset] = value;
        return "file:" + bytes;
    };
    const std::string other_machine = for_another_machine(elf);
    // A 64-bit Mach-O header for x86-64 (magic, processor type and subtype, file type "executable"), then zeros.
    std::string mach_o("\xcf\xfa\xed\xfe\x07\x00\x00\x01\x03\x00\x00\x00\x02\x00\x00\x00", 16);
    mach_o.resize(4096);

    const auto staged = [&](const std::string& name, const std::optional<std::string>& program) {
        Tree tree = kNew;
        if (program) {
            tree[main_program_name()] = *program;
        } else {
            tree.erase(main_program_name());
        }
        write_tree(root() / name / "X.app", tree);
        return tar_gz(root() / name, {"X.app"});
    };
    write_tree(root() / "deep" / "Harlume.app", kNew);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        const char* says;
    };
    std::vector<Case> cases = {
        {"empty archive", tar_gz(stage(), {}, {"-T", "/dev/null"}), "is missing"},
        {"one level too deep", tar_gz(root() / "deep", {"."}), "is missing"},
        {"no common top folder", tar_gz(stage() / "X.app", {"Contents"}), "is missing"},
        {"main program under another name", staged("renamed", std::nullopt), "is missing"},
        {"Mach-O program", staged("mach-o", "file:" + mach_o), "is not a program for this machine"},
        {"script", staged("script", "file:#!/bin/sh\nexit 0\n"), "is not a program for this machine"},
        {"ELF for another processor", staged("machine", "file:" + other_machine), "is not a program for this machine"},
        {"ELF of the other class", staged("class", changed(EI_CLASS, ELFCLASS32)), "is not a program for this machine"},
        {"ELF of the other byte order", staged("order", changed(EI_DATA, ELFDATA2MSB)),
         "is not a program for this machine"},
        {"cut after the magic", staged("cut", "file:\x7f" "ELF"), "is not a program for this machine"},
        {"cut within its segments", staged("segments", "file:" + cut_in_its_segments(elf)), "is damaged"},
        {"a folder", staged("folder", "dir"), "is not a regular file"},
        {"a symbolic link to a program", staged("link", "link:/bin/true"), "is not a regular file"},
    };
    write_tree(root() / "mode" / "X.app", kNew);
    fs::permissions(root() / "mode" / "X.app" / main_program_name(), fs::perms(0644));
    cases.push_back({"not executable", tar_gz(root() / "mode", {"X.app"}), "is not executable"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installed = install_macos_bundle(bundle(), kRunAtOnce, c.archive);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind(), UpdateErrorKind::Io);
        EXPECT_EQ(installed.error().to_string(),
                  "the update cannot start: its main program " + main_program_name() + " " + c.says);
        EXPECT_EQ(read_tree(bundle()), kOld);
        EXPECT_EQ(read_tree(tmp()), Tree{}) << "temporary folders left behind";
        EXPECT_EQ(read_tree(bundle().parent_path()).size(), kOld.size() + 1);
    }
    EXPECT_EQ(runs(bundle() / main_program_name()), 0);
}

// Where the installed bundle carries the update engine's module, the new bundle must hold one that its own program
// will load: a whole module for this machine, of the same build as the new main program. Otherwise the new version
// would never update again, or crash at its first check.
TEST_F(InstallTest, AnUpdateWhoseModuleCannotWorkIsRefused) {
    const std::string module = "Contents/PlugIns/libharlume-updater.so";
    const std::string program = "file:" + file_bytes(FIXTURE_PROGRAM_FILE);
    const std::string whole = file_bytes(FIXTURE_MODULE_FILE);
    ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
    Tree installed = kOld;
    installed["Contents/PlugIns"] = "dir";
    installed[module] = "file:" + whole;
    write_tree(bundle(), installed);
    const auto staged = [&](const std::string& name, const std::optional<std::string>& entry,
                            const std::string& main_program) {
        Tree tree = kNew;
        tree[main_program_name()] = main_program;
        if (entry) {
            tree["Contents/PlugIns"] = "dir";
            tree[module] = *entry;
        }
        write_tree(root() / name / "X.app", tree);
        return tar_gz(root() / name, {"X.app"});
    };
    const auto with_module = [&](const std::string& name, const std::string& bytes) {
        return staged(name, "file:" + bytes, program);
    };

    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        const char* says;
    };
    const std::vector<Case> refused = {
        {"no module", staged("none", std::nullopt, program), "is missing"},
        {"a folder", staged("folder", "dir", program), "is not a regular file"},
        {"a symbolic link", staged("link", "link:/bin/true", program), "is not a regular file"},
        {"empty", with_module("empty", ""), "is damaged"},
        {"text", with_module("text", "not a module\n"), "is damaged"},
        {"cut within its header", with_module("header", whole.substr(0, 20)), "is damaged"},
        {"cut within its segments", with_module("cut", cut_in_its_segments(whole)), "is damaged"},
        {"of another build", with_module("other", file_bytes(FIXTURE_OTHER_BUILD_MODULE_FILE)),
         "belongs to another build"},
        {"beside a program that carries no build", staged("anonymous", "file:" + whole, kProgram),
         "belongs to another build"},
        {"of another machine", with_module("machine", for_another_machine(whole)), "is not a module for this machine"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = install_macos_bundle(bundle(), kRunAtOnce, c.archive);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), UpdateErrorKind::Io);
        EXPECT_EQ(result.error().to_string(),
                  "the update cannot update itself: its update module " + module + " " + c.says);
        EXPECT_EQ(read_tree(bundle()), installed);
        EXPECT_EQ(read_tree(tmp()), Tree{}) << "temporary folders left behind";
    }

    // A whole module of the new program's build installs; a bundle without one (as the other tests install) asks
    // for none.
    ASSERT_TRUE(install_macos_bundle(bundle(), kRunAtOnce, with_module("whole", whole)));
    EXPECT_EQ(read_tree(bundle())[module], "file:" + whole);
}

TEST_F(InstallTest, HostileArchivesFailAndChangeNothing) {
    const std::string outside = (root() / "outside").string();
    const std::vector<Entry> start = {{Kind::Dir, "X.app/", ""}, {Kind::File, "X.app/Contents/ok", "ok"}};
    const auto hostile = [&](std::vector<Entry> entries) {
        entries.insert(entries.begin(), start.begin(), start.end());
        return write_archive(entries);
    };
    auto truncated = tar_gz(stage(), {"X.app"});
    truncated.resize(truncated.size() / 2);
    const std::string text = "not an archive at all";
    // The third header (after a folder and a file of one block) no longer matches its checksum.
    auto tar = write_archive({start[0], start[1], {Kind::File, "X.app/Contents/later", "x"}}, false);
    tar.at(3 * 512) ^= 1;
    const auto damaged_header = gzip(tar);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        const char* says;
    };
    const Case cases[] = {
        {"dot-dot", hostile({{Kind::File, "X.app/../../evil", "x"}}), "outside the update folder"},
        {"absolute name", hostile({{Kind::File, outside + "/evil", "x"}}), "outside the update folder"},
        {"symlink to a folder outside, then a file through it",
         hostile({{Kind::Symlink, "X.app/link", outside}, {Kind::File, "X.app/link/evil", "x"}}), "symbolic link"},
        {"link chain",
         hostile({{Kind::Symlink, "X.app/a", "b"}, {Kind::Symlink, "X.app/b", outside},
                  {Kind::File, "X.app/a/evil", "x"}}),
         "symbolic link"},
        {"hard link through a symlink to a file outside",
         hostile({{Kind::Symlink, "X.app/link", outside}, {Kind::Hardlink, "X.app/hard", "X.app/link/secret"}}),
         "links to a file outside"},
        {"hard link up and out", hostile({{Kind::Hardlink, "X.app/hard", "X.app/../../outside/secret"}}),
         "links to a file outside"},
        {"hard link to an absolute name", hostile({{Kind::Hardlink, "X.app/hard", outside + "/secret"}}),
         "links to a file outside"},
        // A hard link to a symbolic link, carrying data so that the link's mode and times would be set through it.
        {"hard link with data to a symlink to a file outside",
         hostile({{Kind::Symlink, "X.app/l", "../../outside/secret"},
                  {Kind::Hardlink, "X.app/h", "X.app/l", 0777, "x"}}),
         "links to something other than a regular file"},
        {"hard link with data to a symlink to a folder outside",
         hostile({{Kind::Symlink, "X.app/l", "../../outside/folder"},
                  {Kind::Hardlink, "X.app/h", "X.app/l", 0777, "x"}}),
         "links to something other than a regular file"},
        {"hard link with data to an absolute symlink",
         hostile({{Kind::Symlink, "X.app/l", outside + "/secret"},
                  {Kind::Hardlink, "X.app/h", "X.app/l", 06777, "x"}}),
         "links to something other than a regular file"},
        {"hard link to a symlink", hostile({{Kind::Symlink, "X.app/l", outside + "/secret"},
                                            {Kind::Hardlink, "X.app/h", "X.app/l"}}),
         "links to something other than a regular file"},
        {"hard link to a folder", hostile({{Kind::Hardlink, "X.app/h", "X.app/Contents"}}),
         "links to something other than a regular file"},
        {"a file in place of the top folder", write_archive({{Kind::File, "X.app", "x"}}),
         "replace the update folder"},
        {"damaged header after good entries", damaged_header, "reading the update archive: Damaged tar archive"},
        {"name of 4,000 bytes", hostile({{Kind::File, "X.app/" + std::string(3994, 'n'), "x"}}), ""},
        {"truncated", truncated, "reading the update archive: the gzip data is cut short"},
        {"tar without gzip", write_archive({{Kind::File, "X.app/a", "x"}}, false), "not gzip"},
        {"not an archive", std::vector<std::uint8_t>(text.begin(), text.end()), "reading the update archive"},
    };
    const Tree before = read_tree(root());
    const auto outside_before = statuses(root() / "outside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installed = install_macos_bundle(bundle(), kRunAtOnce, c.archive);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind(), UpdateErrorKind::Io);
        EXPECT_NE(installed.error().to_string().find(c.says), std::string::npos) << installed.error().to_string();
        EXPECT_EQ(read_tree(root()), before);
        EXPECT_EQ(statuses(root() / "outside"), outside_before);
    }
}

// A later file or folder at the path of a symbolic link replaces the link instead of writing through it.
TEST_F(InstallTest, ReplacesALinkRatherThanWritingThroughIt) {
    const auto archive = write_archive({{Kind::Dir, "X.app/", ""},
                                        {Kind::Symlink, "X.app/secret", (root() / "outside" / "secret").string()},
                                        {Kind::File, "X.app/secret", "mine"},
                                        {Kind::Symlink, "X.app/folder", (root() / "outside" / "folder").string()},
                                        {Kind::Dir, "X.app/folder/", "", 0700},
                                        {Kind::File, "X.app/folder/inside", "in"},
                                        {Kind::File, "X.app/" + main_program_name(), program_bytes(), 0755}});
    const auto outside_before = statuses(root() / "outside");
    const auto installed = install_macos_bundle(bundle(), kRunAtOnce, archive);
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(read_tree(bundle()), with_main_program({{"secret", "file:mine"}, {"folder", "dir"},
                                                      {"folder/inside", "file:in"}, {"Contents", "dir"},
                                                      {"Contents/MacOS", "dir"}}));
    EXPECT_EQ(fs::status(bundle() / "folder").permissions(), fs::perms(0700));
    EXPECT_EQ(read_tree(root() / "outside"), (Tree{{"secret", "file:secret"}, {"folder", "dir"}}));
    EXPECT_EQ(statuses(root() / "outside"), outside_before);
}

// Modes and times come from the entries, folders' once everything in them is written; owners are not restored, so
// setuid and setgid stay only where the entry's owner and group are the unpacking process's own.
TEST_F(InstallTest, EntriesKeepTheirModesAndTimesButNoOwners) {
    const long me = ::geteuid();
    const long my_group = ::getegid();
    const long other = me + 1;
    const long other_group = my_group + 1;
    struct Case {
        Entry entry;
        unsigned mode;  // what the unpacked entry has; 0 for a link
    };
    const Case cases[] = {
        {{Kind::File, "X.app/own-setuid", "x", 04755, "", me, my_group}, 04755},
        {{Kind::File, "X.app/foreign-setuid", "x", 04755, "", other, my_group}, 0755},
        {{Kind::File, "X.app/own-group-setgid", "x", 02755, "", other, my_group}, 02755},
        {{Kind::File, "X.app/foreign-setgid", "x", 06755, "", other, other_group}, 0755},
        {{Kind::File, "X.app/private", "x", 0600, "", me, my_group, 1500000000}, 0600},
        {{Kind::Dir, "X.app/sticky/", "", 01777, "", me, my_group}, 01777},
        // A read-only folder listed before its file, its time set after the file was written into it.
        {{Kind::Dir, "X.app/locked/", "", 0555, "", me, my_group, 1400000000}, 0555},
        {{Kind::File, "X.app/locked/inside", "x", 0444, "", me, my_group, 1450000000}, 0444},
        {{Kind::Symlink, "X.app/link", "private", 0, "", me, my_group, 1300000000}, 0},
        // A hard link that carries data rewrites the file it names, whose mode and times become the link's.
        {{Kind::File, "X.app/original", "old", 0644, "", me, my_group, 1250000000}, 0640},
        {{Kind::Hardlink, "X.app/second-name", "X.app/original", 0640, "new", me, my_group, 1260000000}, 0640},
    };
    std::vector<Entry> entries;
    for (const auto& c : cases) entries.push_back(c.entry);
    const fs::path folder = unpack_folder();
    const auto unpacked = unpack_afresh(write_archive(entries));
    ASSERT_TRUE(unpacked) << unpacked.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        struct stat status {};
        ASSERT_EQ(::lstat((folder / c.entry.name.substr(6)).c_str(), &status), 0);
        if (c.mode) EXPECT_EQ(status.st_mode & 07777, c.mode);
        if (c.entry.name != "X.app/original") EXPECT_EQ(status.st_mtim.tv_sec, c.entry.mtime);
        EXPECT_EQ(status.st_uid, ::geteuid());
    }
    EXPECT_EQ(read_tree(folder)["original"], "file:new");
    EXPECT_TRUE(fs::equivalent(folder / "original", folder / "second-name"));
    fs::permissions(folder / "locked", fs::perms::owner_all, fs::perm_options::add);
}

// The inflated data is one stream, whatever its gzip members; what follows the tar end marker must be whole too.
TEST_F(InstallTest, GzipDataIsReadAsOneStream) {
    const std::vector<Entry> entries = {{Kind::Dir, "X.app/", ""}, {Kind::File, "X.app/a", std::string(5000, 'a')},
                                        {Kind::File, "X.app/b", "b"}};
    const Tree expected = {{"a", "file:" + std::string(5000, 'a')}, {"b", "file:b"}};
    const auto tar = write_archive(entries, false);
    const auto whole = gzip(tar);
    const std::size_t middle = 700;  // inside the first file's data
    auto members = gzip({tar.begin(), tar.begin() + middle});
    const auto second = gzip({tar.begin() + middle, tar.end()});
    members.insert(members.end(), second.begin(), second.end());
    auto trailing = whole;
    for (const char c : std::string("not gzip")) trailing.push_back(static_cast<std::uint8_t>(c));
    auto bad_check = whole;
    bad_check[bad_check.size() - 8] ^= 1;  // the trailer's CRC-32
    // Cut inside the zeros after the end marker, which the tar reader does not need.
    auto cut_padding = gzip({tar.begin(), tar.end() - 512});
    cut_padding.resize(cut_padding.size() - 8);
    auto cut_member = members;
    cut_member.resize(members.size() - second.size() / 2);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        const char* fails_with;  // nullptr: unpacks
    };
    const Case cases[] = {
        {"one member", whole, nullptr},
        {"two members", members, nullptr},
        {"bytes after the last member that are not gzip", trailing, nullptr},
        {"damaged CRC-32", bad_check, "reading the update archive: damaged gzip data: incorrect data check"},
        {"cut in the padding", cut_padding, "reading the update archive: the gzip data is cut short"},
        {"second member cut", cut_member, "reading the update archive: the gzip data is cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = unpack_folder();
        const auto unpacked = unpack_afresh(c.archive);
        if (!c.fails_with) {
            ASSERT_TRUE(unpacked) << unpacked.error().to_string();
            EXPECT_EQ(read_tree(folder), expected);
        } else {
            ASSERT_FALSE(unpacked);
            EXPECT_TRUE(unpacked.error().to_string().starts_with(c.fails_with)) << unpacked.error().to_string();
        }
    }
}

// A sparse file (GNU tar's --sparse) comes back with its holes and its length, a hole at the end included.
TEST_F(InstallTest, SparseFilesKeepTheirContentsAndLength) {
    const fs::path file = stage() / "X.app/Contents/sparse";
    {
        std::ofstream out(file, std::ios::binary);
        out << "start";
        out.seekp(1 << 20);
        out << "middle";
    }
    fs::resize_file(file, 3 << 20);
    const auto archive = tar_gz(stage(), {"X.app"}, {"--sparse"});
    const fs::path folder = unpack_folder();
    const auto unpacked = unpack_afresh(archive);
    ASSERT_TRUE(unpacked) << unpacked.error().to_string();
    EXPECT_EQ(read_tree(folder), read_tree(stage() / "X.app"));
    EXPECT_EQ(fs::file_size(folder / "Contents/sparse"), std::uintmax_t{3} << 20);
}

TEST_F(InstallTest, RefusesWhatIsNotABundleBeforeCreatingAnything) {
    write_tree(root() / "bin", {{"harlume", "file:program"}, {"other-tool", "file:keep me"}});
    const Tree before = read_tree(root());
    for (const fs::path& target : {root() / "bin", root() / "Applications" / "Missing.app"}) {
        SCOPED_TRACE(target);
        const auto installed = install_macos_bundle(target, kRunAtOnce, tar_gz(stage(), {"X.app"}));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind(), UpdateErrorKind::Io);
        EXPECT_EQ(read_tree(root()), before);
    }
}

TEST_F(InstallTest, SucceedsWithoutTouch) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const ScopedEnv path("PATH", (root() / "nowhere").string());
    ASSERT_TRUE(install_macos_bundle(bundle(), kRunAtOnce, archive));
    EXPECT_EQ(read_tree(bundle()), kNew);
}

// The Update record names the bundle and carries the main-thread hook.
TEST_F(InstallTest, FromTheUpdateRecord) {
    harlume::updates::engine::Update update;
    update.extract_path = bundle();
    ASSERT_TRUE(harlume::updates::engine::install_macos_bundle(update, tar_gz(stage(), {"X.app"})));
    EXPECT_EQ(read_tree(bundle()), kNew);
}

// The bundle on another volume than the temporary folder (a tmpfs in a private mount namespace).
TEST_F(InstallTest, OtherVolumes) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const std::string report = in_child(private_mounts, [&]() -> std::string {
        // Next to the bundle when the temporary folder is elsewhere.
        const fs::path volume = root() / "volume";
        fs::create_directories(volume);
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, nullptr) != 0) return "mount: " + std::string(strerror(errno));
        write_tree(volume / "Harlume.app", kOld);
        if (auto installed = install_macos_bundle(volume / "Harlume.app", kRunAtOnce, archive); !installed) {
            return "next to the bundle: " + installed.error().to_string();
        }
        if (read_tree(volume / "Harlume.app") != kNew) return "next to the bundle: not the new bundle";
        if (read_tree(volume).size() != kNew.size() + 1) return "next to the bundle: temporary folders left";

        // Neither candidate on the bundle's volume: the bundle is a volume of its own.
        if (::mount("tmpfs", bundle().c_str(), "tmpfs", 0, nullptr) != 0) {
            return "mount: " + std::string(strerror(errno));
        }
        write_tree(bundle(), kOld);
        const Tree before = read_tree(root());
        auto installed = install_macos_bundle(bundle(), kRunAtOnce, archive);
        if (installed || installed.error().kind() != UpdateErrorKind::TempDirOtherVolume) {
            return "own volume: expected TempDirOtherVolume";
        }
        if (read_tree(root()) != before) return "own volume: something was created";
        if (::umount(bundle().c_str()) != 0) return "umount";

        // The bundle is a mount point on the same disk: it cannot be moved, so the exchange and the rename chain
        // fail with the system's error and leave it in place.
        write_tree(root() / "elsewhere.app", kOld);
        if (::mount((root() / "elsewhere.app").c_str(), bundle().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind mount: " + std::string(strerror(errno));
        }
        installed = install_macos_bundle(bundle(), kRunAtOnce, archive);
        if (installed || installed.error().kind() != UpdateErrorKind::Io ||
            installed.error().io_error()->is_permission_denied()) {
            return "mount point: expected a plain I/O error";
        }
        if (installed.error().to_string() != "Device or resource busy (os error 16)") {
            return "mount point: " + installed.error().to_string();
        }
        if (read_tree(bundle()) != kOld || read_tree(tmp()) != Tree{}) {
            return "mount point: bundle or temporary folders changed";
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// A bundle the user may not change: the exchange is refused, the privileged exchange has no AppleScript here, and
// the install fails with the permission-denied text, whatever becomes of the main-thread task.
TEST_F(InstallTest, PermissionDeniedLeavesTheBundle) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const std::string report = in_child(become_nobody, [&]() -> std::string {
        struct Dispatch {
            const char* name;
            MainThreadDispatch dispatch;
        };
        std::thread main_thread;
        const Dispatch dispatches[] = {
            {"run at once", kRunAtOnce},
            {"run on another thread",
             [&](std::function<void()> task) -> quarn::Result<> {
                 main_thread = std::thread(std::move(task));
                 return {};
             }},
            {"refused", [](std::function<void()>) -> quarn::Result<> { return quarn::fail("event loop ended"); }},
            {"dropped", [](std::function<void()>) -> quarn::Result<> { return {}; }},
        };
        for (const auto& d : dispatches) {
            int calls = 0;
            const auto installed = install_macos_bundle(bundle(), [&](std::function<void()> task) {
                ++calls;
                return d.dispatch(std::move(task));
            }, archive);
            if (main_thread.joinable()) main_thread.join();
            const std::string where = std::string(d.name) + ": ";
            if (installed) return where + "succeeded";
            const auto* io = installed.error().io_error();
            if (!io || !io->is_permission_denied()) return where + "not permission-denied";
            if (installed.error().to_string() != "Failed to move the new app into place") {
                return where + installed.error().to_string();
            }
            if (calls != 1) return where + "main thread asked " + std::to_string(calls) + " times";
            if (read_tree(bundle()) != kOld || read_tree(tmp()) != Tree{}) return where + "changed the disk";
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// An install that starts while another one is running (here: waiting for the main thread) fails at once with an
// I/O error instead of working on the bundle beside it; the first one is not disturbed.
TEST_F(InstallTest, ASecondInstallWhileOneRunsFails) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const std::string report = in_child(become_nobody, [&]() -> std::string {
        std::optional<std::expected<void, harlume::updates::engine::UpdateError>> second;
        const auto first = install_macos_bundle(bundle(), [&](std::function<void()>) -> quarn::Result<> {
            std::thread other([&] { second = install_macos_bundle(bundle(), kRunAtOnce, archive); });
            other.join();
            return quarn::fail("event loop ended");
        }, archive);
        if (!second) return "the first install never reached the main thread";
        if (*second) return "the second install succeeded";
        if (second->error().kind() != harlume::updates::engine::UpdateErrorKind::Io) return "second: " + second->error().to_string();
        if (second->error().to_string() != "another update is being installed") return second->error().to_string();
        if (first || first.error().to_string() != "Failed to move the new app into place") return "first changed";
        if (read_tree(bundle()) != kOld) return "changed the bundle";
        // Once the first has ended, installs run again.
        const auto third = install_macos_bundle(bundle(), kRunAtOnce, archive);
        if (third || !third.error().io_error() || !third.error().io_error()->is_permission_denied()) {
            return "third: not the permission-denied failure";
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// A file system too small for the update (a tmpfs in a private mount namespace): the failed writes fail the install,
// whichever base holds the temporary folders, and the old bundle stays whole and runs.
TEST_F(InstallTest, AFullDiskFailsTheInstallAndKeepsTheOldBundle) {
    std::string noise(1 << 20, '\0');
    std::uint32_t state = 12345;
    for (auto& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    write_tree(stage() / "X.app", {{"Contents/Resources/big.bin", "file:" + noise}});
    const auto archive = tar_gz(stage(), {"X.app"});
    const std::string report = in_child(private_mounts, [&]() -> std::string {
        const fs::path volume = root() / "small";
        fs::create_directories(volume);
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=512k") != 0) return "mount: " + std::string(strerror(errno));
        const fs::path bundle = volume / "Applications" / "Harlume.app";
        write_tree(bundle, kOld);
        fs::create_directories(volume / "tmp");
        const struct {
            const char* name;
            fs::path tmpdir;
        } bases[] = {
            {"temporary folder on the bundle's file system", volume / "tmp"},
            {"beside the bundle", tmp()},
        };
        for (const auto& base : bases) {
            const std::string where = std::string(base.name) + ": ";
            const ScopedEnv tmpdir("TMPDIR", base.tmpdir.string());
            const auto installed = install_macos_bundle(bundle, kRunAtOnce, archive);
            if (installed) return where + "succeeded";
            if (installed.error().kind() != UpdateErrorKind::Io) return where + installed.error().to_string();
            const auto* io = installed.error().io_error();
            if (!io->code() || *io->code() != std::errc::no_space_on_device) return where + io->to_string();
            if (installed.error().to_string().find("No space left on device") == std::string::npos) {
                return where + installed.error().to_string();
            }
            if (read_tree(bundle) != kOld) return where + "the old bundle changed";
            if (read_tree(volume / "tmp") != Tree{} || read_tree(tmp()) != Tree{} ||
                read_tree(bundle.parent_path()).size() != kOld.size() + 1) {
                return where + "temporary folders left behind";
            }
            if (runs(bundle / main_program_name()) != 0) return where + "the old program does not run";
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// A temporary folder on the bundle's disk but on another mount (a bind mount, as a private /tmp is): a rename from it
// into the bundle's folder would fail, so the temporary folders go beside the bundle and the update installs.
TEST_F(InstallTest, ATemporaryFolderOnAnotherMountOfTheSameDiskStillInstalls) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const std::string report = in_child(private_mounts, [&]() -> std::string {
        fs::create_directories(root() / "private-tmp");
        if (::mount((root() / "private-tmp").c_str(), tmp().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind mount: " + std::string(strerror(errno));
        }
        const auto installed = install_macos_bundle(bundle(), kRunAtOnce, archive);
        if (!installed) return installed.error().to_string();
        if (read_tree(bundle()) != kNew) return "not the new bundle";
        if (read_tree(tmp()) != Tree{} || read_tree(bundle().parent_path()).size() != kNew.size() + 1) {
            return "temporary folders left behind";
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// Installed as an ordinary user, bundles with read-only folders leave nothing behind: neither the previous bundle
// after a successful install nor the unpacked one after a refused install.
TEST_F(InstallTest, ReadOnlyFoldersLeaveNothingBehindForAnOrdinaryUser) {
    const fs::path home = root() / "user";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    Tree read_only = kNew;
    read_only["Contents/Resources"] = "dir";
    read_only["Contents/Resources/locked.txt"] = "file:in a read-only folder";
    write_tree(root() / "locked" / "X.app", read_only);
    fs::permissions(root() / "locked/X.app/Contents/Resources", fs::perms(0555));
    const auto good = tar_gz(root() / "locked", {"X.app"});
    fs::remove(root() / "locked/X.app" / main_program_name());
    const auto cannot_start = tar_gz(root() / "locked", {"X.app"});

    const std::string report = in_child(become_nobody, [&]() -> std::string {
        const fs::path bundle = home / "Applications" / "Harlume.app";
        write_tree(bundle, kOld);
        fs::permissions(bundle / "Contents/Resources", fs::perms(0555));
        fs::create_directories(home / "tmp");
        const ScopedEnv tmpdir("TMPDIR", (home / "tmp").string());

        auto installed = install_macos_bundle(bundle, kRunAtOnce, cannot_start);
        if (installed) return "a bundle that cannot start was installed";
        if (read_tree(home / "tmp") != Tree{}) return "refused: the unpacked bundle was left behind";
        if (read_tree(bundle) != kOld) return "refused: the bundle changed";

        installed = install_macos_bundle(bundle, kRunAtOnce, good);
        if (!installed) return installed.error().to_string();
        if (read_tree(bundle) != read_only) return "installed: not the new bundle";
        if (read_tree(home / "tmp") != Tree{}) return "installed: the previous bundle was left behind";
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

#if defined(__x86_64__)  // the tracer reads and writes x86-64 registers
// Which renames of a traced install fail: given the index of a plain rename (0, 1, ...; -1 for the exchange),
// the errno to fail it with, or 0 to let it run.
using RenameFaults = std::function<int(int)>;

struct Traced {
    int stops = -1;  // system-call stops seen; -1 when the child could not be traced
    std::string outcome;  // "ok" or the error's text; empty when killed
};

// Runs the install in a child traced with ptrace: kills it at its `kill_at`-th system-call stop (0: never), fails
// the renames that `faults` picks, as the file system would, and fails its first write(2) to a file under the
// temporary folder with `write_error` (0: none), as a failing device or a full quota would.
Traced traced_install(const fs::path& bundle, const std::vector<std::uint8_t>& archive, int kill_at,
                      const RenameFaults& faults = {}, int write_error = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
        ::raise(SIGSTOP);
        const auto installed = install_macos_bundle(bundle, kRunAtOnce, archive);
        const std::string outcome = installed ? "ok" : installed.error().to_string();
        (void)!::write(fds[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    const fs::path temporary = fs::canonical(harlume::updates::engine::system_temp_dir());
    const auto written_file = [](pid_t thread, int fd) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(thread) + "/fd/" + std::to_string(fd), error).string();
    };
    Traced traced;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        traced.stops = 0;
        int renames = 0;
        std::map<pid_t, bool> in_call;     // per thread: between the entry and the exit stop
        std::map<pid_t, int> failing_with;  // per thread: the errno its skipped call returns
        for (;;) {
            const pid_t thread = ::waitpid(-1, &status, __WALL);
            if (thread < 0) break;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                if (thread == child) break;
                continue;
            }
            int signal = 0;
            const int stop = WSTOPSIG(status);
            if (stop == (SIGTRAP | 0x80)) {
                if (++traced.stops == kill_at) {
                    ::kill(child, SIGKILL);
                    continue;
                }
                const bool entry = !in_call[thread];
                in_call[thread] = entry;
                user_regs_struct regs{};
                ::ptrace(PTRACE_GETREGS, thread, nullptr, &regs);
                if (entry && write_error && static_cast<long>(regs.orig_rax) == SYS_write &&
                    written_file(thread, static_cast<int>(regs.rdi)).starts_with(temporary.string() + "/")) {
                    failing_with[thread] = std::exchange(write_error, 0);
                    regs.orig_rax = static_cast<unsigned long long>(-1);  // skip the call
                    ::ptrace(PTRACE_SETREGS, thread, nullptr, &regs);
                } else if (entry && faults) {
                    const auto call = static_cast<long>(regs.orig_rax);
                    const bool exchange = call == SYS_renameat2 && (regs.r8 & RENAME_EXCHANGE);
                    if (exchange || call == SYS_rename || call == SYS_renameat || call == SYS_renameat2) {
                        if (const int error = faults(exchange ? -1 : renames++)) {
                            failing_with[thread] = error;
                            regs.orig_rax = static_cast<unsigned long long>(-1);  // skip the call
                            ::ptrace(PTRACE_SETREGS, thread, nullptr, &regs);
                        }
                    }
                } else if (!entry && failing_with.contains(thread)) {
                    regs.rax = static_cast<unsigned long long>(-failing_with[thread]);
                    ::ptrace(PTRACE_SETREGS, thread, nullptr, &regs);
                    failing_with.erase(thread);
                }
            } else if (stop != SIGSTOP && stop != SIGTRAP) {
                signal = stop;
            }
            ::ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        }
    } else {
        ::waitpid(child, &status, 0);
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) traced.outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return traced;
}

// The exchange unsupported by the file system, then renames of the chain and of the recovery failing, as ptrace
// makes them: the chain, the privileged path, the restore, and where a stranded previous bundle ends up.
TEST_F(InstallTest, FailedMovesAndTheirRecovery) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const fs::path next_to = bundle().parent_path() / "Harlume (previous version).app";
    const fs::path in_home = root() / "home" / "Harlume (previous version).app";
    const std::string left_at = "failed to install the update and to restore the previous app, which was left at ";
    struct Case {
        const char* name;
        std::set<int> failing;  // plain renames in order: 0 bundle -> backup, 1 updated -> bundle, 2 the restore,
                                // then the recovery's: 3 next to the bundle, 4 into the home folder
        int error;
        bool name_taken;
        std::optional<fs::path> previous;  // where the previous bundle is left, when it is not at the bundle's path
        std::string outcome;
    };
    const Case cases[] = {
        {"rename chain", {}, 0, false, {}, "ok"},
        {"chain refused: privileged path", {0}, EACCES, false, {}, "Failed to move the new app into place"},
        {"second rename fails: restored", {1}, EIO, false, {}, "Input/output error (os error 5)"},
        {"not restored: next to the bundle", {1, 2}, EIO, false, next_to, left_at + next_to.string()},
        {"name taken: home folder", {1, 2}, EIO, true, in_home, left_at + in_home.string()},
        {"next to the bundle fails: home folder", {1, 2, 3}, EIO, false, in_home, left_at + in_home.string()},
        {"nowhere: the current folder stays", {1, 2, 3, 4}, EIO, false, fs::path(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& path : {bundle().parent_path(), tmp(), root() / "home"}) {
            fs::remove_all(path);
            fs::create_directories(path);
        }
        write_tree(bundle(), kOld);
        if (c.name_taken) write_tree(next_to, kNew);
        const auto traced = traced_install(bundle(), archive, 0, [&](int rename) {
            if (rename < 0) return EINVAL;  // no atomic exchange on this file system
            return c.failing.contains(rename) ? c.error : 0;
        });
        if (traced.stops < 0) GTEST_SKIP() << "this system does not let a test trace its child";
        if (!c.previous) {
            EXPECT_EQ(traced.outcome, c.outcome);
            EXPECT_EQ(read_tree(bundle()), c.outcome == "ok" ? kNew : kOld);
            EXPECT_EQ(read_tree(tmp()), Tree{});
            continue;
        }
        EXPECT_FALSE(fs::exists(bundle()));
        fs::path previous = *c.previous;
        if (previous.empty()) {
            // The current folder is kept, with the previous bundle at its backup path.
            const auto kept = fs::directory_iterator(tmp());
            ASSERT_NE(kept, fs::directory_iterator());
            previous = kept->path() / "current_app";
            EXPECT_TRUE(kept->path().filename().string().starts_with("quarn_current_app"));
            EXPECT_EQ(traced.outcome, left_at + previous.string());
        } else {
            EXPECT_EQ(traced.outcome, c.outcome);
            EXPECT_EQ(read_tree(tmp()), Tree{});
        }
        EXPECT_EQ(read_tree(previous), kOld);
    }
}

// A write of the unpack that fails with an I/O error or a full quota fails the install: the old bundle stays and no
// temporary folder is left (a full disk is shown on a real file system above).
TEST_F(InstallTest, FailedWritesFailTheInstall) {
    const auto archive = tar_gz(stage(), {"X.app"});
    for (const int error : {EIO, EDQUOT}) {
        SCOPED_TRACE(error);
        const auto traced = traced_install(bundle(), archive, 0, {}, error);
        if (traced.stops < 0) GTEST_SKIP() << "this system does not let a test trace its child";
        EXPECT_NE(traced.outcome.find(std::strerror(error)), std::string::npos) << traced.outcome;
        EXPECT_EQ(read_tree(bundle()), kOld);
        EXPECT_EQ(read_tree(tmp()), Tree{});
    }
}

// Killed anywhere, the install leaves at the bundle's path the old or the new bundle, whole: never a mixture and
// never nothing.
TEST_F(InstallTest, KilledAnywhereLeavesOneWholeBundle) {
    const auto archive = tar_gz(stage(), {"X.app"});
    const auto reset = [&] {
        fs::remove_all(bundle());
        write_tree(bundle(), kOld);
        // Temporary folders a kill left behind show their names: a prefix and six random letters or digits.
        static const std::regex kTemporary("quarn_(current|updated)_app[A-Za-z0-9]{6}");
        for (const auto& left : fs::directory_iterator(tmp())) {
            EXPECT_TRUE(std::regex_match(left.path().filename().string(), kTemporary)) << left.path();
            fs::remove_all(left.path());
        }
    };
    const int total = traced_install(bundle(), archive, 0).stops;
    if (total < 0) GTEST_SKIP() << "this system does not let a test trace its child";
    ASSERT_EQ(read_tree(bundle()), kNew);
    int old_seen = 0;
    int new_seen = 0;
    const int step = std::max(1, total / 50);  // each traced run costs; 50 points spread over the install
    for (int kill_at = 1; kill_at <= total; kill_at += step) {
        reset();
        (void)traced_install(bundle(), archive, kill_at);
        const Tree left = read_tree(bundle());
        if (left == kOld) {
            ++old_seen;
        } else if (left == kNew) {
            ++new_seen;
        } else {
            ADD_FAILURE() << "killed at system-call stop " << kill_at << " of " << total << ": "
                          << (left.empty() ? "no bundle" : "a mixture");
            break;
        }
    }
    // Both outcomes occur, so the kills landed before and after the exchange.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

#endif

}  // namespace
