// Start-up of harlume against a bare GTK window with one WebKit view showing the same start page (bench_startup_bare),
// the two run in turns. Each run is a fresh process with the load shim preloaded (load_shim.c), which ends it at
// once when its first page load has finished. Figures per run, both counted from the moment just before the bench
// starts the process:
//   exec → load finished (the side's time, the bench's ratio: harlume over bare), and
//   exec → load asked (the first webkit_web_view_load_* call; asked_ratio, asked_min, asked_max),
// and the UI process's peak resident memory at load finished (hwm_ratio, and each side's median in MiB).
//
//   bench_startup [--pairs=N]    N timed rounds after one warm-up round (9 by default; 7 or more for figures)
//
// Both sides share one environment for the whole bench: one Xvfb, one private session bus (dbus-daemon), and one
// temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR inside it, removed at the
// end; WebKit's caches there stay warm after the warm-up round. harlume allows one instance per user through a fixed
// socket, so the bench refuses to start while another harlume of this user runs; run it under
// `flock /tmp/harlume-gui.lock` as the GUI tests are. Each run is a process group of its own, killed (SIGKILL) once
// the run has ended or after 30 s, which fails the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/interleaved.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRunLimitMs = 30'000;
const fs::path kSocketFile = "/tmp/com_harlume_desktop_si.sock";

// Processes of this user whose name is "harlume".
std::vector<std::string> running_harlume() {
    std::vector<std::string> pids;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const auto pid = entry.path().filename().string();
        struct stat info {};
        if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(entry.path().c_str(), &info) != 0 ||
            info.st_uid != ::getuid()) {
            continue;
        }
        std::string name;
        if (std::getline(std::ifstream(entry.path() / "comm"), name) && name == "harlume") pids.push_back(pid);
    }
    return pids;
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The last lines of a log, for a failure's message.
std::string tail(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    std::string text;
    for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) text += "\n  " + lines[i];
    return text.empty() ? "(no output)" : text;
}

// Starts argv[0] in a process group of its own with `env`; stdout and stderr go to `log`, and fd 3 is `fd3` when
// given. Its process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
            int fd3 = -1) {
    std::vector<char*> args;
    std::vector<char*> envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to `limit_ms` for the process to end, then kills its whole group (what it started too) and reaps it.
// Its exit status, or nullopt when it had to be killed.
std::optional<int> wait_and_kill_group(pid_t pid, int limit_ms) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    if (pidfd >= 0) {
        pollfd watch{pidfd, POLLIN, 0};
        ended = ::poll(&watch, 1, limit_ms) == 1;
        ::close(pidfd);
    }
    ::kill(-pid, SIGKILL);  // the leader is a zombie at worst until reaped: the group id cannot be reused
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// The bench's display, session bus and home folder; set into this process's environment, which every run inherits.
class Environment {
public:
    Environment() {
        std::string pattern = (fs::temp_directory_path() / "bench-startup-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        root_ = pattern;
        const fs::path home = root_ / "home";
        for (const char* folder : {".config", ".local/share", ".cache", "runtime"}) {
            fs::create_directories(home / folder);
        }
        fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        if (!start_display()) {
            error_ = "Xvfb did not start: " + tail(root_ / "xvfb.log");
        } else if (!start_bus()) {
            error_ = "dbus-daemon did not start: " + tail(root_ / "bus");
        }
    }
    ~Environment() {
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);  // forked away from us: not our child to reap
        if (display_pid_ > 0) {
            ::kill(display_pid_, SIGTERM);
            (void)wait_and_kill_group(display_pid_, 5000);
        }
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    [[nodiscard]] const fs::path& root() const { return root_; }
    // Empty once the display and the bus run, else what failed.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    // Xvfb on a free display number, which it picks and writes to fd 3 once it accepts clients.
    bool start_display() {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        display_pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                             current_environment(), root_ / "xvfb.log", pipe_fds[1]);
        ::close(pipe_fds[1]);
        std::string number;
        pollfd watch{pipe_fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&watch, 1, 10'000) == 1 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipe_fds[0]);
        if (display_pid_ < 0 || number.empty()) return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }

    // A private session bus; dbus-daemon forks away and prints its address and process id.
    bool start_bus() {
        const fs::path out = root_ / "bus";
        const pid_t pid = spawn({"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
                                 "--print-pid=1"},
                                current_environment(), out);
        if (pid < 0 || wait_and_kill_group(pid, 10'000) != 0) return false;
        std::ifstream lines(out);
        std::string address;
        std::getline(lines, address);
        lines >> bus_pid_;
        if (address.empty() || bus_pid_ <= 0) return false;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    static std::vector<std::string> current_environment() {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
        return env;
    }

    fs::path root_;
    std::string error_;
    pid_t display_pid_ = -1;
    pid_t bus_pid_ = -1;
};

// What the shim wrote for one run.
struct Run {
    double asked_s = 0;     // exec → load asked
    double finished_s = 0;  // exec → load finished
    double peak_mib = 0;    // VmHWM of the UI process at load finished
    std::set<std::string> objects;  // shared objects it maps then
};

// One side: the program, run with the shim until its first load has finished.
class Program {
public:
    Program(std::string name, std::string path, const Environment& environment)
        : name_(std::move(name)), path_(std::move(path)), out_(environment.root() / (name_ + ".out")),
          log_(environment.root() / (name_ + ".log")) {}

    std::optional<double> run() {
        fs::remove(out_);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
        env.push_back(std::string("LD_PRELOAD=") + BENCH_LOAD_SHIM);
        env.push_back("BENCH_STARTUP_OUT=" + out_.string());
        const long long start_ns = monotonic_ns();
        const pid_t pid = spawn({path_}, env, log_);
        if (pid < 0 || wait_and_kill_group(pid, kRunLimitMs) != 0) return fail("did not reach load finished");
        std::ifstream in(out_);
        long long asked_ns = 0;
        long long finished_ns = 0;
        long peak_kib = 0;
        long rss_kib = 0;
        int failed = 1;
        int count = 0;
        if (!(in >> asked_ns >> finished_ns >> peak_kib >> rss_kib >> failed >> count)) return fail("wrote no figures");
        if (failed != 0) return fail("could not load its page");
        Run run{static_cast<double>(asked_ns - start_ns) / 1e9, static_cast<double>(finished_ns - start_ns) / 1e9,
                static_cast<double>(peak_kib) / 1024, {}};
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) run.objects.insert(line);
        }
        runs_.push_back(std::move(run));
        if (path_.ends_with("/harlume")) note_socket();
        return runs_.back().finished_s;
    }

    // The timed runs: all but the first, the warm-up.
    [[nodiscard]] std::vector<Run> timed() const {
        return {runs_.begin() + std::min<std::size_t>(1, runs_.size()), runs_.end()};
    }
    [[nodiscard]] bool socket_left() const { return socket_left_; }

    // Removes the single-instance socket the last run left behind, when it is still that very file: a program
    // ended at once never removes its own; the next start takes a stale one over, but the bench leaves none.
    void remove_left_socket() const {
        struct stat info {};
        if (socket_left_ && ::lstat(kSocketFile.c_str(), &info) == 0 && info.st_dev == socket_.st_dev &&
            info.st_ino == socket_.st_ino && info.st_uid == ::getuid()) {
            ::unlink(kSocketFile.c_str());
        }
    }

private:
    void note_socket() {
        socket_left_ = ::lstat(kSocketFile.c_str(), &socket_) == 0 && S_ISSOCK(socket_.st_mode);
    }

    std::optional<double> fail(const std::string& what) const {
        std::cerr << name_ << " " << what << "; the end of its output:" << tail(log_) << "\n";
        return std::nullopt;
    }

    std::string name_;
    std::string path_;
    fs::path out_;
    fs::path log_;
    std::vector<Run> runs_;
    bool socket_left_ = false;
    struct stat socket_ {};
};

template <typename Field>
std::vector<double> field(const std::vector<Run>& runs, Field Run::*member) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*member);
    return values;
}

std::string summary;  // printed after the table

void BM_StartupAgainstBareWindow(benchmark::State& state) {
    Environment environment;
    if (!environment.error().empty()) {
        state.SkipWithError(environment.error().c_str());
        return;
    }
    Program harlume("harlume", BENCH_HARLUME, environment);
    Program bare("bare", BENCH_BARE_WINDOW, environment);
    bench::compare(state, {{"harlume", [&] { return harlume.run(); }}, {"bare", [&] { return bare.run(); }}});
    harlume.remove_left_socket();
    const auto ours = harlume.timed();
    const auto theirs = bare.timed();
    if (state.error_occurred() || ours.empty() || theirs.empty()) return;
    bench::report_ratio(state, "asked", field(ours, &Run::asked_s), field(theirs, &Run::asked_s));
    state.counters["harlume_asked_s"] = bench::median(field(ours, &Run::asked_s));
    state.counters["bare_asked_s"] = bench::median(field(theirs, &Run::asked_s));
    bench::report_ratio(state, "hwm", field(ours, &Run::peak_mib), field(theirs, &Run::peak_mib));
    state.counters["harlume_hwm_MiB"] = bench::median(field(ours, &Run::peak_mib));
    state.counters["bare_hwm_MiB"] = bench::median(field(theirs, &Run::peak_mib));
    state.counters["harlume_libs"] = static_cast<double>(ours.back().objects.size());
    state.counters["bare_libs"] = static_cast<double>(theirs.back().objects.size());

    std::vector<std::string> only_ours;
    std::ranges::set_difference(ours.back().objects, theirs.back().objects, std::back_inserter(only_ours));
    summary = "Shared objects mapped at load finished (last run): harlume " +
              std::to_string(ours.back().objects.size()) + ", bare window " +
              std::to_string(theirs.back().objects.size()) + "; only in harlume (" +
              std::to_string(only_ours.size()) + "):";
    for (const auto& path : only_ours) summary += " " + fs::path(path).filename().string();
    summary += std::string("\nSingle-instance socket ") + kSocketFile.string() +
               (harlume.socket_left() ? " left behind by each harlume ended at load finished (the next start takes "
                                        "it over; the bench removed the last one)"
                                      : " gone after the ended harlume");
}

BENCHMARK(BM_StartupAgainstBareWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto others = running_harlume();
    if (!others.empty()) {
        std::cerr << "bench_startup: another harlume of this user runs (process";
        for (const auto& pid : others) std::cerr << " " << pid;
        std::cerr << "); it would take over every launch through its single-instance socket. End it and retry "
                     "(under flock /tmp/harlume-gui.lock).\n";
        return 1;
    }
    const int status = bench::run_benchmarks(argc, argv);
    if (!summary.empty()) std::cout << summary << "\n";
    return status;
}
