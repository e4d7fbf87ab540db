// Moving bundles into place: the exchange, the rename chain, the privileged command texts and the recovery.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fixtures.h"
#include "updates/engine/swap.h"
#include "updates/engine/unpack.h"

namespace {

using namespace install_test;
using namespace harlume::updates::engine;
using namespace std::string_literals;

// The two trees differ in both file name and contents, so a read_tree comparison shows which
// bundle ended up where.
const Tree kOld = {{"old", "file:old bundle"}};
const Tree kNew = {{"new", "file:new bundle"}};

TEST(ArchiveEntryDestination, DropsTheFirstComponent) {
    // Each case maps an archive entry name to its place under the bundle: an empty string is the
    // bundle folder itself, and nullopt means the entry is refused. For example,
    // "X.app//Contents/./MacOS/" loses "X.app", the doubled slash, the "." and the trailing slash,
    // giving "Contents/MacOS". A ".." after the first component, or a leading slash, is refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"X.app/", ""},
        {"X.app", ""},
        {"X.app/Contents/Info.plist", "Contents/Info.plist"},
        {"Contents/Info.plist", "Info.plist"},
        {"./X.app/Contents", "X.app/Contents"},
        {".", ""},
        {"X.app//Contents/./MacOS/", "Contents/MacOS"},
        {"../X.app/a", "X.app/a"},  // the first component goes, whatever it is
        {"X.app/../../evil", std::nullopt},
        {"X.app/a/..", std::nullopt},
        {"/X.app/a", std::nullopt},
    };
    // The entry name is streamed after a failed expectation so the failing case can be told apart.
    for (const auto& [name, expected] : cases) EXPECT_EQ(archive_entry_destination(name), expected) << name;
}

TEST(PrivilegedSwap, CommandTexts) {
    // Only single quotes are used, so an embedded apostrophe closes the quote, adds an escaped one
    // and reopens it: It's becomes 'It'\''s'.
    EXPECT_EQ(quote_shell_path(fs::path("/Applications/It's.app")), R"('/Applications/It'\''s.app')");
    // A byte that is not valid UTF-8 is replaced by a three-byte sequence in the quoted text
    // rather than passed through.
    EXPECT_EQ(quote_shell_path(std::string_view("/A/\xff.app")), "'/A/\xEF\xBF\xBD.app'");
    // AppleScript quoting escapes backslashes and double quotes with a backslash and leaves single
    // quotes alone.
    EXPECT_EQ(quote_applescript_string(R"(say "\" 'x')"), R"("say \"\\\" 'x'")");

    // The path holds an apostrophe, double quotes, a backslash and spaces, which must survive the
    // shell quoting here and the AppleScript quoting later.
    const fs::path bundle = R"(/Applications/It's "Q" \ .app)";
    // osascript runs the exchange of the updated folder with the bundle and prints "swapped" or
    // "failed". After "swapped", the updated folder is removed. After "failed", the bundle goes to
    // the backup and the updated folder into place. If that second mv fails, the backup is moved
    // back and the shell exits 1. The backup is removed only after both moves succeed, and any
    // other output exits 1.
    EXPECT_EQ(build_privileged_swap_command(bundle, "/tmp/quarn_updated_appAb12Cd",
                                            "/tmp/quarn_current_appEf34Gh/current_app"),
              R"x(case "$(/usr/bin/osascript -l JavaScript -e 'function run(argv) {
  ObjC.import("stdio");
  return $.renamex_np(argv[0], argv[1], 2) === 0 ? "swapped" : "failed";
}' '/tmp/quarn_updated_appAb12Cd' '/Applications/It'\''s "Q" \ .app' 2>/dev/null)" )x"
              R"x(in swapped) rm -rf '/tmp/quarn_updated_appAb12Cd';; )x"
              R"x(failed) mv -f '/Applications/It'\''s "Q" \ .app' '/tmp/quarn_current_appEf34Gh/current_app' && )x"
              R"x({ mv -f '/tmp/quarn_updated_appAb12Cd' '/Applications/It'\''s "Q" \ .app' || )x"
              R"x({ mv -f '/tmp/quarn_current_appEf34Gh/current_app' '/Applications/It'\''s "Q" \ .app'; )x"
              R"x(exit 1; }; } )x"
              R"x(&& rm -rf '/tmp/quarn_current_appEf34Gh/current_app';; *) exit 1;; esac)x");
    // The whole shell text becomes one AppleScript string, so its double quotes and backslash are
    // escaped a second time.
    EXPECT_EQ(privileged_applescript(R"(mv 'a "b"' '\c')"),
              R"(do shell script "mv 'a \"b\"' '\\c'" with administrator privileges)");
}

// The shell text run by a real shell, with a stand-in for osascript (laid over /usr/bin in a private mount
// namespace) that records its arguments and prints what the test asks for.
TEST(PrivilegedSwap, ShellTextMovesAwkwardPaths) {
    Scratch scratch;
    const fs::path root = scratch.path();
    // "$HOME" in the name checks that single quoting keeps the shell from expanding it.
    const fs::path bundle = root / R"(It's "Q" \ $HOME.app)";
    const fs::path updated = root / "quarn_updated_appAb12Cd";
    const fs::path backup = root / "quarn_current_appEf34Gh" / "current_app";
    const fs::path arguments = root / "arguments";
    write_tree(root / "bin", {{"osascript", "file:#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$OSASCRIPT_ARGUMENTS\"\n"
                                            "printf '%s' \"$OSASCRIPT_SAYS\"\n"}});
    fs::permissions(root / "bin" / "osascript", fs::perms(0755));
    const std::string command = build_privileged_swap_command(bundle, updated, backup);

    // The lambda returns an empty string when all cases pass, a message at the first mismatch, or
    // a message starting with "skip:" that is turned into a skipped test below.
    const std::string report = in_child(private_mounts, [&]() -> std::string {
        const std::string layers = "lowerdir=" + (root / "bin").string() + ":/usr/bin";
        if (::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, layers.c_str()) != 0) {
            return std::string("skip: cannot lay a folder over /usr/bin: ") + std::strerror(errno);
        }
        ::setenv("OSASCRIPT_ARGUMENTS", arguments.c_str(), 1);
        struct Case {
            const char* says;
            int status;
            Tree bundle;
            bool updated_left;
        };
        // An unrecognised word falls to the "*" branch, which exits 1 with nothing moved or
        // removed.
        const Case cases[] = {
            {"failed", 0, kNew, false},  // the fallback moves
            {"swapped", 0, kOld, false},  // the stand-in exchanged nothing; the updated folder is removed
            {"anything else", 1, kOld, true},
        };
        for (const auto& c : cases) {
            const std::string where = std::string(c.says) + ": ";
            // Each case starts from fresh folders because the previous case moved or removed them.
            // The backup's parent is recreated because the command's mv does not create it.
            fs::remove_all(bundle);
            fs::remove_all(updated);
            fs::remove_all(backup.parent_path());
            write_tree(bundle, kOld);
            write_tree(updated, kNew);
            fs::create_directories(backup.parent_path());
            ::setenv("OSASCRIPT_SAYS", c.says, 1);
            // std::system runs the text through /bin/sh -c and returns a wait status, so it is
            // decoded with WIFEXITED and WEXITSTATUS.
            const int status = std::system(command.c_str());
            if (!WIFEXITED(status) || WEXITSTATUS(status) != c.status) {
                return where + "status " + std::to_string(status);
            }
            if (read_tree(bundle) != c.bundle) return where + "wrong bundle";
            // In every case the backup must be gone: it was either never made or removed after the
            // fallback moves.
            if (fs::exists(updated) != c.updated_left || fs::exists(backup)) return where + "leftovers";
            std::ifstream in(arguments, std::ios::binary);
            const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // The s suffix keeps the embedded NUL bytes. The file must hold exactly the options,
            // the script, then the updated path and the bundle path, each as one unchanged
            // argument.
            const std::string expected = "-l\0JavaScript\0-e\0"s + std::string(EXCHANGE_SCRIPT) + '\0' +
                                         updated.string() + '\0' + bundle.string() + '\0';
            if (got != expected) return where + "osascript got " + got;
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

TEST(SwapPaths, ExchangesOrRefuses) {
    Scratch scratch;
    const fs::path a = scratch.path() / "a";
    const fs::path b = scratch.path() / "b";
    write_tree(a, kOld);
    write_tree(b, kNew);
    // The two entries are exchanged in place, so both trees are checked afterwards.
    ASSERT_TRUE(swap_paths(a, b));
    EXPECT_EQ(read_tree(a), kNew);
    EXPECT_EQ(read_tree(b), kOld);

    // The length-3 constructor keeps the NUL inside the string. Such a path cannot be handed to a
    // system call and fails as an invalid argument.
    const auto nul = swap_paths(a, fs::path(std::string("b\0c", 3)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(), "data provided contains a nul byte");
    EXPECT_EQ(nul.error().code(), std::make_error_code(std::errc::invalid_argument));

    // A missing second path fails with the system's ENOENT message and leaves the first path
    // untouched.
    const auto missing = swap_paths(a, scratch.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_tree(a), kNew);
}

TEST(MoveWithRestore, MovesOrPutsTheBundleBack) {
    Scratch scratch;
    const fs::path bundle = scratch.path() / "Harlume.app";
    const fs::path updated = scratch.path() / "updated";
    const fs::path backup = scratch.path() / "current" / "current_app";
    fs::create_directories(backup.parent_path());
    write_tree(bundle, kOld);
    write_tree(updated, kNew);
    // The bundle is renamed to the backup first, then the updated folder into the bundle's place.
    ASSERT_TRUE(move_with_restore(bundle, updated, backup));
    EXPECT_EQ(read_tree(bundle), kNew);
    EXPECT_EQ(read_tree(backup), kOld);

    // The second rename fails: the first is undone and the second's error reported.
    fs::remove_all(backup);
    const auto failed = move_with_restore(bundle, scratch.path() / "missing", backup);
    ASSERT_FALSE(failed);
    // The error carries the raw errno in the system category, not a generic condition.
    EXPECT_EQ(failed.error().code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(read_tree(bundle), kNew);
    EXPECT_FALSE(fs::exists(backup));
}

TEST(PreviousVersion, FileName) {
    // The suffix goes before a trailing ".app" only. A name that is just ".app", or has no ".app",
    // gets the suffix at its end.
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Harlume.app", "Harlume (previous version).app"},
        {"/a/my.tool.app", "my.tool (previous version).app"},
        {"/a/.app", ".app (previous version)"},
        {"/a/Harlume", "Harlume (previous version)"},
    };
    for (const auto& [bundle, expected] : cases) EXPECT_EQ(previous_version_file_name(bundle), expected) << bundle;
}

// The previous bundle stranded at the backup goes next to where the bundle was, else into the home folder, else
// stays; places are passed over when the name is taken or the rename fails. Run as an unprivileged user, so that
// folders owned by root refuse the renames.
TEST(PreviousVersion, RecoveryOrder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to an unprivileged user";
    Scratch scratch;
    const fs::path root = scratch.path();
    const std::string name = "Harlume (previous version).app";
    struct Case {
        const char* name;
        bool parent_writable;
        bool parent_taken;
        bool home_writable;
        bool home_taken;
        // The index into the places array built in the child.
        std::optional<int> expected;  // 0 parent, 1 home, 2 backup
    };
    const Case cases[] = {
        {"next to the bundle", true, false, true, false, 0},
        {"name taken next to the bundle", true, true, true, false, 1},
        {"parent refuses the rename", false, false, true, false, 1},
        {"both taken", true, true, true, true, 2},
        {"both refuse", false, false, false, false, 2},
    };
    // The setup runs as root before privileges are dropped. Each case gets its own numbered folder
    // with parent, home and current inside.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path base = root / std::to_string(i);
        for (const char* folder : {"parent", "home", "current"}) {
            fs::create_directories(base / folder);
            fs::permissions(base / folder, fs::perms(0755));
        }
        write_tree(base / "current" / "current_app", kOld);
        // A taken name holds kNew, so an overwrite by the old bundle would show in read_tree.
        if (cases[i].parent_taken) write_tree(base / "parent" / name, kNew);
        if (cases[i].home_taken) write_tree(base / "home" / name, kNew);
        for (const auto& [folder, writable] : {std::pair{"parent", cases[i].parent_writable},
                                               std::pair{"home", cases[i].home_writable},
                                               std::pair{"current", true}}) {
            // Folders left owned by root with mode 0755 refuse renames to the unprivileged user,
            // and handing one to kNobody lets its renames through.
            if (writable) {
                ASSERT_EQ(::chown((base / folder).c_str(), kNobody, kNobody), 0);
            }
        }
        // Moving a directory to a new parent also needs write permission on the directory itself,
        // because its ".." entry changes.
        ASSERT_EQ(::chown((base / "current" / "current_app").c_str(), kNobody, kNobody), 0);
    }
    const std::string report = in_child(become_nobody, [&]() -> std::string {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const fs::path base = root / std::to_string(i);
            const fs::path bundle = base / "parent" / "Harlume.app";
            const fs::path backup = base / "current" / "current_app";
            const fs::path places[] = {base / "parent" / name, base / "home" / name, backup};
            // Harlume.app never exists here, so recovery always runs. The returned path must match
            // the place the case expects, tried in the order parent, home, backup.
            const auto left_at = previous_version_name(bundle, backup, base / "home");
            const fs::path expected = places[*cases[i].expected];
            if (left_at != expected) return std::string(cases[i].name) + ": " + (left_at ? left_at->string() : "none");
            if (read_tree(expected) != kOld) return std::string(cases[i].name) + ": not moved whole";
        }
        // Nothing to recover: the bundle is in place, or there is no backup.
        const fs::path base = root / "0";
        // With no backup there is nothing to recover, so nothing is returned.
        if (previous_version_name(base / "parent" / name, base / "missing", base / "home")) return "no backup";
        write_tree(base / "current" / "current_app", kOld);
        // Case 0 left the old bundle at this path, so the bundle is in place and the fresh backup
        // is not moved.
        if (previous_version_name(base / "parent" / name, base / "current" / "current_app", base / "home")) {
            return "bundle in place";
        }
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// The first rename of the chain is refused to a user who may not change the bundle's folder: nothing moves.
TEST(MoveWithRestore, PermissionDeniedMovesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to an unprivileged user";
    Scratch scratch;
    const fs::path bundle = scratch.path() / "Harlume.app";
    const fs::path updated = scratch.path() / "tmp" / "updated";
    write_tree(bundle, kOld);
    write_tree(updated, kNew);
    // Only tmp is handed to the unprivileged user, so the bundle's root-owned folder refuses the
    // first rename, from the bundle to the backup.
    ASSERT_EQ(::chown(updated.parent_path().c_str(), kNobody, kNobody), 0);
    const std::string report = in_child(become_nobody, [&]() -> std::string {
        const auto moved = move_with_restore(bundle, updated, scratch.path() / "tmp" / "current_app");
        // The refusal must come back as a permission error, not any failure.
        if (moved || !moved.error().is_permission_denied()) return "expected permission denied";
        if (read_tree(bundle) != kOld || read_tree(updated) != kNew) return "something moved";
        return "";
    });
    if (report.starts_with("skip:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

}  // namespace
