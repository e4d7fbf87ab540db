// The time limit of an external tool: a tool that runs on is stopped at its limit with what it wrote so far, and a
// tool that leaves a process behind on its output is not waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tool.h"

namespace {

using namespace std::chrono_literals;
using harlume::testing::run_tool;

TEST(Tool, EndsAtItsLimitOrItsOwnEndWhicheverComesFirst) {
    const struct {
        const char* script;
        std::chrono::milliseconds limit;
        bool timed_out;
        std::optional<int> status;
        const char* output;
    } cases[] = {
        {"echo seen; exec sleep 60", 500ms, true, std::nullopt, "seen\n"},
        // A shell waiting on a child of its own.
        {"echo seen; sleep 60; echo never", 500ms, true, std::nullopt, "seen\n"},
        // A process left behind still holds the output open; the tool's own end counts.
        {"sleep 5 & echo done", 60s, false, 0, "done\n"},
        {"echo out; echo err >&2; exit 3", 60s, false, 3, "out\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto began = std::chrono::steady_clock::now();
        const auto run = run_tool({"sh", "-c", c.script}, c.limit);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the 60 s the scripts would take
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.timed_out, c.timed_out) << run.describe();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
    }
    const auto missing = run_tool({"harlume-no-such-tool"}, 1s);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.describe(), "`harlume-no-such-tool` could not be started");
    EXPECT_EQ(run_tool({"sleep", "60"}, 200ms).describe(), "`sleep 60` ran past its limit of 200 ms and was stopped");
}

}  // namespace
