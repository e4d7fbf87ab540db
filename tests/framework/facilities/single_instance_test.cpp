// Single instance: the message format, who gets the socket path, and launches of the same and of another user.
#include "quarn/facilities/single_instance.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime/runtime.h"
#include "framework/facilities/single_instance_socket.h"
#include "quarn/headless.h"
#include "test_home.h"

namespace {

using namespace std::string_literals;
using quarn::single_instance::Message;
using quarn::single_instance::Role;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr int kRanOn = 3;  // the launch helper's status when it went on running
constexpr auto kHangLimit = std::chrono::seconds(10);

const std::string kFffd = "\xEF\xBF\xBD";

// --- the message ---

TEST(SingleInstanceMessage, SocketPathReplacesDotsAndDashes) {
    EXPECT_EQ(quarn::single_instance::socket_path("com.harlume.desktop"), "/tmp/com_harlume_desktop_si.sock");
    EXPECT_EQ(quarn::single_instance::socket_path("test.harlume-si.42"), "/tmp/test_harlume_si_42_si.sock");
}

struct MessageCase {
    const char* what;
    std::string cwd;
    std::vector<std::string> args;
    std::string encoded;
    Message decoded;
};

TEST(SingleInstanceMessage, EncodesAndSplits) {
    const MessageCase cases[] = {
        {"directory, NUL NUL, arguments joined by NUL", "/home/ana", {"/usr/bin/harlume", "--minimized"},
         "/home/ana\0\0/usr/bin/harlume\0--minimized"s, {"/home/ana", {"/usr/bin/harlume", "--minimized"}}},
        {"no arguments", "/", {}, "/\0\0"s, {"/", {}}},
        {"no directory", "", {"/bin/h"}, "\0\0/bin/h"s, {"", {"/bin/h"}}},
        {"empty arguments keep their places", "/w", {"/bin/h", "", "x", ""}, "/w\0\0/bin/h\0\0x\0"s,
         {"/w", {"/bin/h", "", "x", ""}}},
        {"UTF-8 passes unchanged", "/home/zo\xC3\xAB", {"/bin/h", "\xE6\x97\xA5\xF0\x9F\x98\x80"},
         "/home/zo\xC3\xAB\0\0/bin/h\0\xE6\x97\xA5\xF0\x9F\x98\x80"s,
         {"/home/zo\xC3\xAB", {"/bin/h", "\xE6\x97\xA5\xF0\x9F\x98\x80"}}},
        {"ill-formed bytes become U+FFFD", "/tmp/\xFF", {"/bin/h", "a\xC3", "\x80z"},
         "/tmp/" + kFffd + "\0\0/bin/h\0a"s + kFffd + "\0"s + kFffd + "z",
         {"/tmp/" + kFffd, {"/bin/h", "a" + kFffd, kFffd + "z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto encoded = quarn::single_instance::encode_message(c.cwd, c.args);
        EXPECT_EQ(encoded, c.encoded);
        EXPECT_EQ(quarn::single_instance::decode_message(encoded), c.decoded);
    }
}

TEST(SingleInstanceMessage, DecodesWhatNoLaunchWouldSend) {
    // No separator: all of it is the directory.
    EXPECT_EQ(quarn::single_instance::decode_message("/only/dir"), (Message{"/only/dir", {}}));
    // Only the first pair separates; later pairs are an empty argument.
    EXPECT_EQ(quarn::single_instance::decode_message("/d\0\0\0\0a"s), (Message{"/d", {"", "", "a"}}));
    // Bytes from the wire are made UTF-8 too.
    EXPECT_EQ(quarn::single_instance::decode_message("/d\xFE\0\0\xC0"s), (Message{"/d" + kFffd, {kFffd}}));
}

TEST(SingleInstanceMessage, ReplacesEachMaximalIllFormedSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xC0\xAF", kFffd + kFffd},                          // C0 never starts a sequence
        {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
        {"\xE1\x80", kFffd},                                  // truncated at the end: one replacement
        {"\xF0\x9F\x98x", kFffd + "x"},                       // truncated before ASCII
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // a whole four-byte sequence
        {"\xC3\xA9\xC3", "\xC3\xA9" + kFffd},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(quarn::single_instance::to_utf8_lossy(input), expected) << testing::PrintToString(input);
    }
}

// --- the socket path ---

// A socket path of its own for each test, removed afterwards.
class SingleInstanceSocket : public testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        identifier_ = "test.harlume-si." + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        path_ = quarn::single_instance::socket_path(identifier_);
        ::unlink(path_.c_str());
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    static bool is_root() { return ::geteuid() == 0; }

    std::string identifier_;
    std::string path_;
};

struct stat status_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST_F(SingleInstanceSocket, FirstClaimListensWithAPrivateSocket) {
    auto first = quarn::single_instance::claim(path_);
    ASSERT_EQ(first.role, Role::Primary) << first.reason;
    auto info = status_of(path_);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    auto second = quarn::single_instance::claim(path_);
    EXPECT_EQ(second.role, Role::Secondary) << second.reason;
}

// The process's umask, read without changing it (any thread may read it, unlike through umask()).
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    ADD_FAILURE() << "no Umask in /proc/self/status";
    return 0;
}

// Other threads may create files while a claim runs: the umask they see must stay the process's own.
TEST_F(SingleInstanceSocket, ClaimMakesThePrivateSocketWithoutTouchingTheUmask) {
    constexpr mode_t kMask = 0022;
    constexpr int kRounds = 500;  // a claim is quick: many rounds, so that the watcher looks during some
    const mode_t saved = ::umask(kMask);
    std::atomic<bool> done{false};
    std::atomic<bool> watching{false};
    std::atomic<mode_t> other{kMask};
    std::thread watcher([&] {
        while (!done) {
            if (mode_t seen = process_umask(); seen != kMask) other = seen;
            watching = true;
        }
    });
    while (!watching) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
        auto claimed = quarn::single_instance::claim(path_);  // the previous round's socket is dead now
        EXPECT_EQ(claimed.role, Role::Primary) << claimed.reason;
        auto mode = status_of(path_).st_mode & 07777;
        EXPECT_EQ(mode, 0600u);
        if (claimed.role != Role::Primary || mode != 0600u) break;
    }
    done = true;
    watcher.join();
    EXPECT_EQ(::umask(saved), kMask);
    EXPECT_EQ(other.load(), kMask) << "another thread saw the umask " << std::oct << other.load();
}

TEST_F(SingleInstanceSocket, AStaleFileOrDeadSocketIsReplaced) {
    {
        std::ofstream(path_) << "left over";
        auto claimed = quarn::single_instance::claim(path_);
        EXPECT_EQ(claimed.role, Role::Primary) << claimed.reason;
        EXPECT_TRUE(S_ISSOCK(status_of(path_).st_mode));
    }
    // The listener above is closed now, but its file stays: a dead socket.
    ASSERT_TRUE(S_ISSOCK(status_of(path_).st_mode));
    auto claimed = quarn::single_instance::claim(path_);
    EXPECT_EQ(claimed.role, Role::Primary) << claimed.reason;
}

TEST_F(SingleInstanceSocket, RemovesOnlyItsOwnFile) {
    auto claimed = quarn::single_instance::claim(path_);
    ASSERT_EQ(claimed.role, Role::Primary);
    ::unlink(path_.c_str());
    std::ofstream(path_) << "someone else's";
    quarn::single_instance::remove_if_same(path_, claimed.file);
    EXPECT_TRUE(std::filesystem::exists(path_));

    ::unlink(path_.c_str());
    auto again = quarn::single_instance::claim(path_);
    ASSERT_EQ(again.role, Role::Primary);
    quarn::single_instance::remove_if_same(path_, again.file);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SingleInstanceSocket, AnotherUsersFileIsLeftAlone) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a file to another user";
    std::ofstream(path_) << "theirs";
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNogroup), 0);
    auto claimed = quarn::single_instance::claim(path_);
    EXPECT_EQ(claimed.role, Role::Unguarded);
    auto info = status_of(path_);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, kNobody);
}

TEST_F(SingleInstanceSocket, TooLongAPathRunsWithoutTheRule) {
    auto claimed = quarn::single_instance::claim("/tmp/" + std::string(200, 'x'));
    EXPECT_EQ(claimed.role, Role::Unguarded);
}

// A client of the socket at `path` that speaks for itself; its reads give up after kHangLimit.
quarn::facilities::UniqueFd connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    quarn::facilities::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{std::chrono::seconds(kHangLimit).count(), 0};
    EXPECT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    return client;
}

// Whether the listener closed its end of `client` (before kHangLimit): it has dealt with the connection.
bool closed_by_listener(int client) {
    char byte = 0;
    ssize_t got = ::recv(client, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// --- launches ---

// What the first instance's callback received.
struct Inbox {
    std::mutex mutex;
    std::vector<Message> messages;

    // Turns the first instance's loop (messages reach the callback by way of it) until `count` messages are in.
    bool wait_for(const quarn::App& app, std::size_t count) {
        return quarn::headless::pump_until(
            app.handle(),
            [&] {
                std::lock_guard lock(mutex);
                return messages.size() >= count;
            },
            kHangLimit);
    }
};

// Starts the launch helper with `args` in `cwd`, optionally as another user, and returns its exit status.
int launch(const std::vector<std::string>& args, const std::string& cwd, std::optional<uid_t> as_user = {},
           const std::string& program = SINGLE_INSTANCE_LAUNCH) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(*as_user) != 0)) {
            ::_exit(125);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstanceLaunch : public SingleInstanceSocket {
protected:
    [[nodiscard]] quarn::Result<quarn::App> build_first(
        std::chrono::steady_clock::duration read_limit = quarn::single_instance::kReadLimit) {
        return build(
            [inbox = &inbox_](const quarn::AppHandle&, std::vector<std::string> args, std::string cwd) {
                std::lock_guard lock(inbox->mutex);
                inbox->messages.push_back({std::move(cwd), std::move(args)});
            },
            read_limit);
    }

    [[nodiscard]] quarn::Result<quarn::App> build(
        quarn::single_instance::Callback on_message,
        std::chrono::steady_clock::duration read_limit = quarn::single_instance::kReadLimit) {
        quarn::Context context;
        context.config.identifier = identifier_;
        quarn::Builder builder;
        builder.plugin(quarn::single_instance::plugin(std::move(on_message), tasks_, read_limit));
        return builder.build(std::move(context));
    }

    // A copy of the launch helper that another user may run, wherever the build folder lies.
    [[nodiscard]] std::string helper_for_anyone() const {
        const auto copy = home_.root() / "single_instance_launch";
        std::filesystem::copy_file(SINGLE_INSTANCE_LAUNCH, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        std::filesystem::permissions(home_.root(), std::filesystem::perms(0755));
        return copy.string();
    }

    runtime::Runtime tasks_;  // declared before any application of the test, so it outlives their listeners
    Inbox inbox_;
    quarn::test::TestHome home_;
};

TEST_F(SingleInstanceLaunch, SecondLaunchHandsOverItsArgumentsAndExitsZero) {
    auto app = build_first();
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(std::filesystem::exists(path_));

    auto cwd = home_.root().string();
    EXPECT_EQ(launch({identifier_, "--minimized", "bad\xFF"}, cwd), 0);
    ASSERT_TRUE(inbox_.wait_for(*app, 1));
    std::lock_guard lock(inbox_.mutex);
    EXPECT_EQ(inbox_.messages[0],
              (Message{cwd, {SINGLE_INSTANCE_LAUNCH, identifier_, "--minimized", "bad" + kFffd}}));
}

TEST_F(SingleInstanceLaunch, EachLaunchIsDeliveredInTurn) {
    auto app = build_first();
    ASSERT_TRUE(app);
    // Connections are served side by side: a launch is heard in turn when it ends before the next one starts.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(launch({identifier_, std::to_string(i)}, "/"), 0);
        ASSERT_TRUE(inbox_.wait_for(*app, i + 1));
    }
    std::lock_guard lock(inbox_.mutex);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inbox_.messages[i].args.back(), std::to_string(i));
}

TEST_F(SingleInstanceLaunch, AStaleSocketFileMakesTheLaunchTheFirstInstance) {
    {
        auto dead = quarn::single_instance::claim(path_);  // listens, then closes, leaving its file behind
        ASSERT_EQ(dead.role, Role::Primary);
    }
    auto app = build_first();
    ASSERT_TRUE(app);
    EXPECT_EQ(launch({identifier_, "again"}, "/"), 0);
    EXPECT_TRUE(inbox_.wait_for(*app, 1));
}

TEST_F(SingleInstanceLaunch, ExitRemovesTheSocketFileOnlyWhileItIsOurs) {
    {
        auto app = build_first();
        ASSERT_TRUE(app);
        app->handle().exit(0);
        quarn::headless::pump(app->handle());
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
    auto app = build_first();
    ASSERT_TRUE(app);
    ::unlink(path_.c_str());
    std::ofstream(path_) << "a newer instance's";
    app->handle().exit(0);
    quarn::headless::pump(app->handle());
    EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(SingleInstanceLaunch, AStalledConnectionHoldsUpNoLaterLaunch) {
    auto app = build_first(kHangLimit * 6);  // the stalled connection outlasts the test
    ASSERT_TRUE(app);
    auto stalled = connect_to(path_);
    const std::string unfinished = "/home/ana\0\0/usr/bin/har"s;
    ASSERT_EQ(::send(stalled.get(), unfinished.data(), unfinished.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(unfinished.size()));

    EXPECT_EQ(launch({identifier_, "meanwhile"}, "/"), 0);
    ASSERT_TRUE(inbox_.wait_for(*app, 1));
    std::lock_guard lock(inbox_.mutex);
    EXPECT_EQ(inbox_.messages[0].args.back(), "meanwhile");
}

// A message too long to keep still counts as a launch; one that never ends does not.
TEST_F(SingleInstanceLaunch, TooLongAMessageIsALaunchWithoutContentsAndTooSlowOneIsDropped) {
    auto app = build_first(std::chrono::seconds(1));
    ASSERT_TRUE(app);
    const auto padded = [](std::size_t size) {
        auto message = quarn::single_instance::encode_message("/", std::vector<std::string>{"/bin/h", ""});
        message.resize(size, 'x');  // the last argument grows
        return message;
    };
    const auto longest = padded(quarn::single_instance::kMaxMessage);
    const struct {
        const char* what;
        std::string bytes;
        bool ends;  // the client closes its side after the bytes
        std::optional<Message> heard;
    } cases[] = {
        {"the longest message", longest, true, quarn::single_instance::decode_message(longest)},
        {"a byte too long", padded(quarn::single_instance::kMaxMessage + 1), true, Message{}},
        {"far too long", padded(quarn::single_instance::kMaxMessage * 16), true, Message{}},
        {"never ended", "/w\0\0/bin/h"s, false, std::nullopt},
        {"too long and never ended", padded(quarn::single_instance::kMaxMessage * 2), false, std::nullopt},
    };
    std::vector<Message> heard;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect_to(path_);
        ASSERT_TRUE(quarn::single_instance::send_all(client.get(), c.bytes));
        if (c.ends) ::shutdown(client.get(), SHUT_WR);
        EXPECT_TRUE(closed_by_listener(client.get()));
        if (c.heard) heard.push_back(*c.heard);
    }
    // A message taken is queued for the callback before the listener closes the connection: they arrive in order.
    EXPECT_EQ(launch({identifier_, "last"}, "/"), 0);
    ASSERT_TRUE(inbox_.wait_for(*app, heard.size() + 1));
    std::lock_guard lock(inbox_.mutex);
    ASSERT_EQ(inbox_.messages.size(), heard.size() + 1);
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(inbox_.messages[i], heard[i]) << i;
    EXPECT_EQ(inbox_.messages.back().args.back(), "last");
}

TEST_F(SingleInstanceLaunch, ACallbackThatThrowsEndsTheProgram) {
    // "fast": the dying child is a fork of this test, with the same socket path, which TearDown removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto run = [this](auto thrown) {
        auto app = build([thrown](const quarn::AppHandle&, std::vector<std::string>, std::string) { throw thrown; });
        if (!app || launch({identifier_}, "/") != 0) return;
        (void)quarn::headless::pump_until(app->handle(), [] { return false; }, kHangLimit);
    };
    EXPECT_DEATH(run(std::runtime_error("no window to raise")), "single-instance callback failed: no window to raise");
    EXPECT_DEATH(run(42), "single-instance callback failed: unknown exception");
}

TEST_F(SingleInstanceLaunch, AnotherUsersLaunchRunsOnAndIsNotHeard) {
    if (!is_root()) GTEST_SKIP() << "needs root to start a launch as another user";
    auto app = build_first();
    ASSERT_TRUE(app);
    const auto before = status_of(path_);

    const auto helper = helper_for_anyone();

    // The 0600 socket keeps the other user out altogether.
    EXPECT_EQ(launch({identifier_, "from-nobody"}, "/", kNobody, helper), kRanOn);
    // With the file opened up, the other user reaches the listener but sees it is not theirs, and sends nothing.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    EXPECT_EQ(launch({identifier_, "from-nobody"}, "/", kNobody, helper), kRanOn);

    const auto after = status_of(path_);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(launch({identifier_, "from-us"}, "/"), 0);
    ASSERT_TRUE(inbox_.wait_for(*app, 1));
    std::lock_guard lock(inbox_.mutex);
    ASSERT_EQ(inbox_.messages.size(), 1u);
    EXPECT_EQ(inbox_.messages[0].args.back(), "from-us");
}

// The listener's own check: a message sent straight to the socket by another user is dropped.
TEST_F(SingleInstanceLaunch, ListenerIgnoresAnotherUsersConnection) {
    if (!is_root()) GTEST_SKIP() << "needs root to connect as another user";
    auto app = build_first();
    ASSERT_TRUE(app);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path_.begin(), path_.end(), address.sun_path);
    const std::string forged = quarn::single_instance::encode_message("/", std::vector<std::string>{"forged"});
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(126);
        // The listener may have closed its end already; then the send fails, and that is no fault.
        (void)::send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
        // Waits until the listener closes its end: by then it has dealt with this message.
        ::shutdown(fd, SHUT_WR);
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) > 0) ::_exit(124);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Had the forged message been taken, it would have reached the callback before ours.
    EXPECT_EQ(launch({identifier_, "genuine"}, "/"), 0);
    ASSERT_TRUE(inbox_.wait_for(*app, 1));
    std::lock_guard lock(inbox_.mutex);
    ASSERT_EQ(inbox_.messages.size(), 1u);
    EXPECT_EQ(inbox_.messages[0].args.back(), "genuine");
}

TEST_F(SingleInstanceLaunch, AnotherUsersSocketFileLetsTheLaunchRunWithoutTheRule) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a file to another user";
    std::ofstream(path_) << "theirs";
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNogroup), 0);
    auto app = build_first();
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(status_of(path_).st_uid, kNobody);
    EXPECT_EQ(launch({identifier_}, "/"), kRanOn);  // nobody listens: the next launch runs on as well
}

}  // namespace
