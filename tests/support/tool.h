// External tools that tests run (xdotool, import, convert, tesseract, dunstctl, tar, minisign, openssl …), each
// with a time limit of its own, and deadlines for the waits around them. On a busy machine a tool can take far
// longer than usual or hang; a test then gives up at its deadline and says what it was waiting for, instead of
// running into ctest's limit without a word.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace harlume::testing {

// A point in time a wait must not pass.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds from_now) : at_(std::chrono::steady_clock::now() + from_now) {}

    [[nodiscard]] bool passed() const { return std::chrono::steady_clock::now() >= at_; }
    // What is left, never negative.
    [[nodiscard]] std::chrono::milliseconds left() const {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return std::max(rest, std::chrono::milliseconds(0));
    }
    // A tool's own limit, cut to what is left.
    [[nodiscard]] std::chrono::milliseconds cap(std::chrono::milliseconds limit) const {
        return std::min(limit, left());
    }

private:
    std::chrono::steady_clock::time_point at_;
};

// Polls `done` until it holds or `timeout` passes; `done` gets the deadline, to cut the limits of its tools to.
inline bool wait_until(const std::function<bool(const Deadline&)>& done, std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    while (!done(deadline)) {
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(std::min(deadline.left(), std::chrono::milliseconds(50)));
    }
    return true;
}

// How one run of a tool went.
struct ToolRun {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit{0};
    bool started = false;
    bool timed_out = false;     // still running at its limit: stopped (TERM, then KILL) with its process group
    std::optional<int> status;  // exit status, 128 + signal number for a signal; none unless it ended by itself
    std::string output;         // its standard output (standard error too when merged), as far as it got

    [[nodiscard]] bool ok() const { return status == 0; }

    // "`tesseract shot.png stdout` ran past its limit of 20 s and was stopped", for failure messages.
    [[nodiscard]] std::string describe() const {
        std::string command;
        for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
        if (command.size() > 200) command = command.substr(0, 200) + " …";
        const std::string named = "`" + command + "`";
        if (!started) return named + " could not be started";
        if (timed_out) {
            const auto ms = limit.count();
            const auto shown = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
            return named + " ran past its limit of " + shown + " and was stopped";
        }
        return named + " ended with status " + std::to_string(status.value_or(-1));
    }
};

struct ToolOptions {
    // Standard error into the output (or the file); otherwise it is dropped.
    bool merge_stderr = false;
    // Standard output appended to this file instead of captured.
    std::optional<std::filesystem::path> output_file;
    // "NAME=value" entries in place of this process's environment.
    std::optional<std::vector<std::string>> environment;
};

namespace tool_detail {

// Appends one read's worth; false at the end of the data, or when nothing can be read without waiting.
inline bool read_some(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

// The exit status once `pid` has ended within `wait`.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tool_detail

// Runs argv[0] (searched in PATH) with this process's environment (or the one given) and standard input from
// /dev/null, for at most `limit`. The tool gets a process group of its own, so that what it started itself goes with
// it when it is stopped.
inline ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                        const ToolOptions& options = {}) {
    ToolRun run;
    run.argv = argv;
    run.limit = limit;
    if (argv.empty()) return run;
    int ends[2] = {-1, -1};
    const bool capture = !options.output_file;
    if (capture && ::pipe2(ends, O_CLOEXEC) != 0) return run;

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture) {
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file->c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    if (options.merge_stderr) {
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    const auto pointers = [](const std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (const auto& text : strings) list.push_back(const_cast<char*>(text.c_str()));
        list.push_back(nullptr);
        return list;
    };
    auto args = pointers(argv);
    auto env = options.environment ? pointers(*options.environment) : std::vector<char*>{};
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(),
                                      options.environment ? env.data() : environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (capture) ::close(ends[1]);
    if (failed != 0) {
        if (capture) ::close(ends[0]);
        return run;
    }
    run.started = true;

    // Read while it runs; stop at its end or at the limit, whichever comes first.
    const Deadline deadline(limit);
    bool open = capture;
    for (;;) {
        if (const auto status = tool_detail::reap(pid, std::chrono::milliseconds(0))) {
            run.status = *status;
            break;
        }
        if (deadline.passed()) break;
        const auto slice = std::min(deadline.left(), std::chrono::milliseconds(20));
        if (open) {
            pollfd ready{ends[0], POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(slice.count())) > 0) {
                open = tool_detail::read_some(ends[0], run.output);
            }
        } else {
            std::this_thread::sleep_for(slice);
        }
    }
    if (!run.status) {
        run.timed_out = true;
        ::killpg(pid, SIGTERM);
        if (!tool_detail::reap(pid, std::chrono::seconds(2))) {
            ::killpg(pid, SIGKILL);
            (void)tool_detail::reap(pid, std::chrono::seconds(10));
        }
    }
    if (capture) {
        // What it wrote before it ended; a process it left behind may hold the pipe open, so nothing is waited for.
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        while (open && tool_detail::read_some(ends[0], run.output)) {
        }
        ::close(ends[0]);
    }
    return run;
}

}  // namespace harlume::testing
