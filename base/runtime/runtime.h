// The async task runtime: an Asio io_context served by a few worker threads, with tasks as C++20 coroutines.
//
// A task waiting on a timer or a socket holds no thread: it is parked in the io_context until its operation
// completes, so many waiting tasks share the two workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace runtime {

inline constexpr std::size_t kDefaultWorkerThreads = 2;

class Runtime {
public:
    using Executor = asio::io_context::executor_type;

    // No thread is started until the runtime is first used.
    explicit Runtime(std::size_t worker_threads = kDefaultWorkerThreads);
    // Stops and joins the workers.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor tasks run on; starts the workers on first use.
    [[nodiscard]] Executor executor();

    // Runs `task` on the workers, detached: nobody waits for it, and an exception it lets escape is dropped.
    void spawn(asio::awaitable<void> task);

    // Ends the event processing and joins the workers; tasks still waiting are abandoned. Later tasks never run.
    void stop();

private:
    void start_locked();

    std::size_t worker_threads_;
    asio::io_context io_;
    std::mutex mutex_;
    std::optional<asio::executor_work_guard<Executor>> work_;
    std::vector<std::thread> workers_;
    bool started_ = false;
    bool stopped_ = false;
};

// The process-wide runtime; its workers are joined when the process ends normally.
[[nodiscard]] Runtime& global();

// The text of a caught exception: what() of a standard one, else a fixed text.
[[nodiscard]] std::string describe_exception(const std::exception_ptr& error);

// Suspends the calling task for `duration` without holding a thread.
[[nodiscard]] asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace runtime
