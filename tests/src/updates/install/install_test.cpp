// The bundle install over real bundles in temporary folders, with archives made by tar and by libarchive's writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "fixtures.h"
#include "updates/engine/install.h"

namespace {

using namespace install_test;
using harlume::updates::engine::install_macos_bundle;
using harlume::updates::engine::MainThreadDispatch;
using harlume::updates::engine::UpdateErrorKind;
using Kind = Entry::Kind;

const Tree kOld = {
    {"Contents", "dir"},
    {"Contents/Info.plist", "file:old"},
    {"Contents/MacOS", "dir"},
    {"Contents/MacOS/harlume", "file:old program"},
    {"Contents/Resources", "dir"},
    {"Contents/Resources/old.txt", "file:only in the old version"},
};

const Tree kNew = {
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
};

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
        write_tree(root() / "outside", {{"secret", "file:secret"}});
        write_tree(root() / "stage" / "X.app", kNew);
    }

    [[nodiscard]] fs::path root() const { return scratch_.path(); }
    [[nodiscard]] fs::path bundle() const { return root() / "Applications" / "Harlume.app"; }
    [[nodiscard]] fs::path tmp() const { return root() / "tmp"; }
    [[nodiscard]] fs::path stage() const { return root() / "stage"; }

    Scratch scratch_;
    ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
    ScopedEnv home_{"HOME", (root() / "home").string()};
};

Tree with_prefix(const Tree& tree, const std::string& prefix) {
    Tree out;
    for (const auto& [name, value] : tree) {
        if (name.starts_with(prefix)) out[name.substr(prefix.size())] = value;
    }
    return out;
}

TEST_F(InstallTest, ArchiveLayoutsMapOntoTheBundle) {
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
        fs::remove_all(bundle());
        write_tree(bundle(), kOld);
        const auto installed = install_macos_bundle(bundle(), kRunAtOnce, c.archive);
        ASSERT_TRUE(installed) << installed.error().to_string();
        EXPECT_EQ(read_tree(bundle()), c.expected);
        EXPECT_EQ(read_tree(tmp()), Tree{}) << "temporary folders left behind";
        EXPECT_EQ(read_tree(bundle().parent_path()).size(), c.expected.size() + 1);
        EXPECT_EQ(fs::status(bundle()).permissions(), fs::perms(0755));
    }
    const fs::path contents = bundle() / "Contents";
    struct stat status {};
    ASSERT_EQ(::stat((bundle() / "X.app/Contents/MacOS/harlume").c_str(), &status), -1);  // last case: empty
    fs::remove_all(bundle());
    write_tree(bundle(), kOld);
    ASSERT_TRUE(install_macos_bundle(bundle() / "", kRunAtOnce, tar_gz(stage(), {"X.app"})));
    ASSERT_EQ(::stat((contents / "MacOS/harlume").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(fs::status(contents / "MacOS/harlume").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(contents / "Info.plist").permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::equivalent(contents / "Info.plist", contents / "Info.copy"));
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
        {"a file in place of the top folder", write_archive({{Kind::File, "X.app", "x"}}),
         "replace the update folder"},
        {"name of 4,000 bytes", hostile({{Kind::File, "X.app/" + std::string(3994, 'n'), "x"}}), ""},
        {"truncated", truncated, "reading the update archive"},
        {"tar without gzip", write_archive({{Kind::File, "X.app/a", "x"}}, false), "not gzip"},
        {"not an archive", std::vector<std::uint8_t>(text.begin(), text.end()), "reading the update archive"},
    };
    const Tree before = read_tree(root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installed = install_macos_bundle(bundle(), kRunAtOnce, c.archive);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind(), UpdateErrorKind::Io);
        EXPECT_NE(installed.error().to_string().find(c.says), std::string::npos) << installed.error().to_string();
        EXPECT_EQ(read_tree(root()), before);
    }
}

// A later entry at the path of a symbolic link replaces the link instead of writing through it.
TEST_F(InstallTest, ReplacesALinkRatherThanWritingThroughIt) {
    const auto archive = write_archive({{Kind::Dir, "X.app/", ""},
                                        {Kind::Symlink, "X.app/secret", (root() / "outside" / "secret").string()},
                                        {Kind::File, "X.app/secret", "mine"}});
    ASSERT_TRUE(install_macos_bundle(bundle(), kRunAtOnce, archive));
    EXPECT_EQ(read_tree(bundle()), (Tree{{"secret", "file:mine"}}));
    EXPECT_EQ(read_tree(root() / "outside"), (Tree{{"secret", "file:secret"}}));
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

// Runs the install in a child traced with ptrace and kills it at its `kill_at`-th system-call stop (0: never).
// Answers the number of stops seen, or -1 when the child cannot be traced.
int install_killed_at(int kill_at, const fs::path& bundle, const std::vector<std::uint8_t>& archive) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
        ::raise(SIGSTOP);
        ::_exit(install_macos_bundle(bundle, kRunAtOnce, archive) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) return -1;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    int stops = 0;
    for (;;) {
        const pid_t thread = ::waitpid(-1, &status, __WALL);
        if (thread < 0) return stops;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (thread == child) return stops;
            continue;
        }
        int signal = 0;
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            if (++stops == kill_at) {
                ::kill(child, SIGKILL);
                continue;
            }
        } else if (stop != SIGSTOP && stop != SIGTRAP) {
            signal = stop;
        }
        ::ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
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
    const int total = install_killed_at(0, bundle(), archive);
    if (total < 0) GTEST_SKIP() << "this system does not let a test trace its child";
    ASSERT_EQ(read_tree(bundle()), kNew);
    int old_seen = 0;
    int new_seen = 0;
    const int step = std::max(1, total / 50);  // each traced run costs; 50 points spread over the install
    for (int kill_at = 1; kill_at <= total; kill_at += step) {
        reset();
        install_killed_at(kill_at, bundle(), archive);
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

}  // namespace
