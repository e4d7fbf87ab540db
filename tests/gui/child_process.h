// Processes for the GUI tests: child processes ended (TERM, then KILL) when their handle goes, their environment,
// and polling.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace harlume::testing {

// argv/envp for the exec family: pointers into `strings`, ended by a null pointer.
inline std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The environment of the test with these entries set or, for an empty value, removed.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) env.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
}

// Polls `done` until it holds; false when `timeout` passed first.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Processes of the real program ("harlume"), wherever they were started from.
inline std::vector<std::string> running_harlume() {
    std::vector<std::string> pids;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const auto pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "harlume") pids.push_back(pid);
    }
    return pids;
}

// Empty once no harlume runs, after waiting up to `patience` for those that do; else the reason to give up. The
// program allows one instance per user through one fixed socket, whatever the display or home folder: while another
// one runs (started by hand, or by another build tree's GUI tests), every launch of a test is handed over to it.
inline std::string another_harlume(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    if (wait_for([] { return running_harlume().empty(); }, patience)) return {};
    std::string pids;
    for (const auto& pid : running_harlume()) pids += (pids.empty() ? "" : ", ") + pid;
    return "another harlume of this user is still running (process " + pids + "); waited " +
           std::to_string(patience.count() / 1000) + " s for it to end";
}

class ChildProcess {
public:
    // Runs argv[0] (searched in PATH) with `env`, or with this process's environment when none is given; its
    // standard error goes to `standard_error` when one is given.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = {},
                          const std::filesystem::path& standard_error = {}) {
        auto args = c_strings(argv);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!standard_error.empty()) {
            ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standard_error.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        std::vector<char*> envp;
        if (env) envp = c_strings(*env);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // The exit status once the process has ended on its own within `timeout` (128 + signal for a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    [[nodiscard]] bool running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

    // True once the process has a handler of its own for `signal` (the SigCgt mask in /proc/<pid>/status). Until
    // then the signal ends it the default way, which a program early in its start-up cannot help.
    [[nodiscard]] bool catches(int signal) const {
        if (pid_ <= 0) return false;
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigCgt:")) continue;
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1) & 1U) != 0;
        }
        return false;
    }

    // A normal end, as the system asks for it: the exit status.
    std::optional<int> terminate(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        return wait_exit(timeout);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(std::chrono::seconds(5));
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace harlume::testing
