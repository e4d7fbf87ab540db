#include "glib_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quarn::gtk {
namespace {

// A fault escaping a callback ends the program with its place and cause, instead of being written down and ignored.
TEST(GtkGuardedDeathTest, AnEscapingExceptionEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(guarded("posted task", [] { throw std::runtime_error("disk full"); }), "posted task: disk full");
    EXPECT_DEATH(guarded("menu item", [] { throw 42; }), "menu item: unknown exception");
    set_main_thread();
    EXPECT_DEATH(run_on_main([] { throw std::logic_error("broken"); }), "main-thread task: broken");
}

TEST(GtkGuarded, RunsTheTask) {
    int runs = 0;
    guarded("task", [&] { ++runs; });
    set_main_thread();
    run_on_main([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quarn::gtk
