/*
 * Runs coroutine tasks on an Asio io_context whose worker threads start lazily, the first time
 * executor() is called (spawn() goes through it), under the same mutex that stop() takes. stop()
 * marks the runtime stopped, drops the work guard, stops the io_context and joins the workers, so
 * a first use after stop() starts no threads and its tasks never run.
 */
#include "base/runtime/runtime.h"

#include <utility>

namespace runtime {

// A count of zero becomes one worker, and that count is also the io_context's concurrency hint.
Runtime::Runtime(std::size_t worker_threads)
    : worker_threads_(worker_threads == 0 ? 1 : worker_threads), io_(static_cast<int>(worker_threads_)) {}

Runtime::~Runtime() { stop(); }

Runtime::Executor Runtime::executor() {
    std::lock_guard lock(mutex_);
    if (!started_) start_locked();
    return io_.get_executor();
}

void Runtime::spawn(asio::awaitable<void> task) { asio::co_spawn(executor(), std::move(task), asio::detached); }

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

void Runtime::start_locked() {
    started_ = true;
    if (stopped_) return;
    // The work guard keeps io_.run() from returning while no task is queued, so workers stay alive
    // until stop() resets it.
    work_.emplace(io_.get_executor());
    workers_.reserve(worker_threads_);
    for (std::size_t i = 0; i < worker_threads_; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

void Runtime::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        work_.reset();
        io_.stop();
        // Workers are taken out under the lock but joined after it is released; a second stop()
        // finds the vector empty and joins nothing.
        workers = std::move(workers_);
    }
    for (auto& worker : workers) {
        // A task that stops its own runtime cannot join the thread it runs on.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

Runtime& global() {
    static Runtime instance;
    return instance;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code cancelled;  // a cancelled wait ends the sleep early, without an exception
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

}  // namespace runtime
