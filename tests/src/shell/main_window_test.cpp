#include <gtest/gtest.h>

#include "shell/main_window.h"

namespace {

TEST(HostMatchesDomain, ExactOrADotBeforeTheDomain) {
    struct Case {
        const char* host;
        const char* domain;
        bool matches;
    };
    const Case cases[] = {
        {"harlume.com", "harlume.com", true},
        {"app.harlume.com", "harlume.com", true},
        {"a.b.c.harlume.com", "harlume.com", true},
        {"evilharlume.com", "harlume.com", false},
        {"harlume.com.evil", "harlume.com", false},
        {".harlume.com", "harlume.com", true},
        {"HARLUME.COM", "harlume.com", false},  // byte by byte; the parser has already lowered real hosts
        {"", "harlume.com", false},
        {"com", "harlume.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(harlume::shell::host_matches_domain(c.host, c.domain), c.matches) << c.host << " / " << c.domain;
    }
}

}  // namespace
