// The argument scan of the start-up.
#include <gtest/gtest.h>

#include "lib.h"

namespace {

struct ScanCase {
    std::vector<std::string> arguments;
    bool minimized;
};

TEST(ArgumentScan, MatchesExactlyTheSwitchAnywhere) {
    const std::vector<ScanCase> cases = {
        {{"/usr/bin/harlume"}, false},
        {{"/usr/bin/harlume", "--minimized"}, true},
        {{"/usr/bin/harlume", "--other", "--minimized", "x"}, true},
        {{"--minimized"}, true},  // in the program path's place
        {{"/usr/bin/harlume", "--MINIMIZED"}, false},
        {{"/usr/bin/harlume", "--minimized=1"}, false},
        {{"/usr/bin/harlume", "-minimized"}, false},
        {{"/usr/bin/harlume", "--minimized "}, false},
        {{"/usr/bin/harlume", std::string("--minimized\xff", 12)}, false},  // not UTF-8
        {{"/usr/bin/harlume", std::string("\xc3\x28", 2), "--minimized"}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(harlume::scan_minimized(c.arguments), c.minimized) << testing::PrintToString(c.arguments);
    }
}

}  // namespace
