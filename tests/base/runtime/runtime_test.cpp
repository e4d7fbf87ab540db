/*
 * Checks how the runtime schedules work. A spawned coroutine must resume on a worker thread, not
 * the test thread. Tasks parked on a timer must give their threads back. Many timed sleeps must
 * all finish. stop() must join the workers and drop later work. global() must return one object.
 * Every wait polls an atomic or a future against kHangLimit, so a broken runtime fails an
 * assertion instead of hanging the suite.
 */
#include "base/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A guard against a hung test, not a timing check.
constexpr auto kHangLimit = 10s;

TEST(Runtime, SpawnedTaskRunsOnAWorker) {
    runtime::Runtime rt;
    std::promise<std::pair<bool, std::thread::id>> seen;
    auto answer = seen.get_future();
    auto executor = rt.executor();
    // The lambda captures nothing, so its arguments live in the coroutine frame. Captures would
    // die with the temporary lambda object. The promise stays valid by reference because the test
    // blocks on the future before `seen` goes out of scope.
    rt.spawn([](runtime::Runtime::Executor ex, std::promise<std::pair<bool, std::thread::id>>& out)
                 -> asio::awaitable<void> {
        co_await runtime::sleep_for(1ms);
        // Both facts are read inside the coroutine after the sleep, so they describe the thread
        // the coroutine resumed on.
        out.set_value({ex.running_in_this_thread(), std::this_thread::get_id()});
    }(executor, seen));
    ASSERT_EQ(answer.wait_for(kHangLimit), std::future_status::ready);
    auto [on_worker, thread] = answer.get();
    EXPECT_TRUE(on_worker);
    EXPECT_NE(thread, std::this_thread::get_id());
}

// More tasks than workers wait on the same gate at once: if a waiting task held its thread, the third task could
// never start and the gate would never open.
TEST(Runtime, WaitingTasksHoldNoThread) {
    constexpr int kTasks = 8;
    static_assert(kTasks > static_cast<int>(runtime::kDefaultWorkerThreads));
    runtime::Runtime rt;
    // Asio timers must not be used from several threads at once, so the timer and every wait on it
    // go through one strand.
    auto strand = asio::make_strand(rt.executor());
    // An expiry of time_point::max() keeps the gate shut until cancel() is called.
    asio::steady_timer gate(strand, asio::steady_timer::time_point::max());
    std::atomic<int> waiting{0};
    std::atomic<int> done{0};

    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                ++waiting;
                std::error_code opened;
                // redirect_error puts the operation_aborted result of cancel() into `opened`
                // instead of throwing, so the coroutine goes on to ++done.
                co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, opened));
                ++done;
            },
            asio::detached);
    }
    // One deadline covers both polling loops, so the whole test stays within kHangLimit.
    auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (waiting < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting, kTasks);
    EXPECT_EQ(done, 0);

    // cancel() is posted to the strand because the timer belongs to it. It completes every pending
    // wait at once.
    asio::post(strand, [&] { gate.cancel(); });
    while (done < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done, kTasks);
}

TEST(Runtime, ManySleepingTasksAllComplete) {
    constexpr int kTasks = 16;
    runtime::Runtime rt;
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        rt.spawn([](std::atomic<int>& counter) -> asio::awaitable<void> {
            co_await runtime::sleep_for(20ms);
            ++counter;
        }(done));
    }
    // The 16 sleeps of 20ms each are expected to overlap, so the deadline is far beyond any
    // correct run.
    auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (done < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done, kTasks);
}

// stop() returns only after a handler that was running has finished, and later tasks never run.
TEST(Runtime, StopJoinsTheWorkers) {
    runtime::Runtime rt;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    asio::post(rt.executor(), [&] {
        entered = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    rt.stop();
    EXPECT_TRUE(finished);

    std::atomic<bool> ran_late{false};
    asio::post(rt.executor(), [&] { ran_late = true; });
    // This gives a worker, if any were still running, time to pick up the late handler.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ran_late);
    rt.stop();  // a second stop is harmless
}

TEST(Runtime, GlobalIsOneInstance) { EXPECT_EQ(&runtime::global(), &runtime::global()); }

}  // namespace
