/*
 * Tests semver parsing, printing and ordering against tables. Each parse row pairs an input with
 * nullopt, meaning it must parse and print back unchanged, or with the exact error message
 * expected. Each ordering row is a pair that must compare strictly less, checked through <, >, ==
 * and compare(). A final test sorts a reversed chain, which checks that the order is consistent
 * across every element and not only within listed pairs.
 */
#include "base/semver/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace semver {
// gtest finds this overload by argument-dependent lookup, so it has to sit in namespace semver.
// With it, failure messages show a Version as its text.
void PrintTo(const Version& v, std::ostream* os) { *os << v.to_string(); }
}  // namespace semver

namespace {

using namespace std::string_view_literals;

// One row of the parse table: an input and the outcome semver::parse must give for it.
struct ParseCase {
    std::string_view input;
    std::optional<std::string_view> error;  // nullopt: valid, and to_string() gives the input back
};

// Valid versions print back byte for byte: the grammar has a single spelling for each value.
const ParseCase kParseCases[] = {
    {"0.0.0", std::nullopt},
    {"1.2.3", std::nullopt},
    {"10.20.30", std::nullopt},
    {"18446744073709551615.18446744073709551615.18446744073709551615", std::nullopt},
    {"1.2.3-alpha", std::nullopt},
    {"1.2.3-alpha.1", std::nullopt},
    {"1.2.3-0", std::nullopt},
    {"1.2.3-0a.00a", std::nullopt},  // digits with a letter are alphanumeric: leading zeros are fine
    {"1.0.0-x-y-z.--", std::nullopt},
    {"1.2.3-99999999999999999999999", std::nullopt},  // numeric pre-release beyond 64 bits
    {"1.2.3+001", std::nullopt},
    {"1.2.3+exp.sha.5114f85", std::nullopt},
    {"1.2.3-rc.1+build.01", std::nullopt},
    {"1.2.3+-", std::nullopt},

    {"", "empty string, expected a semver version"},
    {"1", "unexpected end of input after major version number, expected '.'"},
    {"1.2", "unexpected end of input after minor version number, expected '.'"},
    {"1-2.3", "unexpected character '-' after major version number, expected '.'"},
    {"1.", "expected minor version number, found end of input"},
    {"1..3", "expected minor version number at position 2, found character '.'"},
    {"1.2.x", "expected patch version number at position 4, found character 'x'"},
    {"1.2.3.4", "unexpected character '.' after patch version number"},
    {"1.2.3x", "unexpected character 'x' after patch version number"},
    {"01.2.3", "invalid leading zero in major version number"},
    {"1.00.3", "invalid leading zero in minor version number"},
    {"1.2.03", "invalid leading zero in patch version number"},
    {"18446744073709551616.0.0", "major version number is too large (does not fit in 64 bits)"},
    {"0.99999999999999999999.0", "minor version number is too large (does not fit in 64 bits)"},
    {"0.0.18446744073709551616", "patch version number is too large (does not fit in 64 bits)"},
    {"1.2.3-01", "invalid leading zero in numeric pre-release identifier \"01\" at position 6"},
    {"1.2.3-a.00", "invalid leading zero in numeric pre-release identifier \"00\" at position 8"},
    {"1.2.3-", "empty pre-release identifier at end of input"},
    {"1.2.3+", "empty build identifier at end of input"},
    {"1.2.3-+b", "empty pre-release identifier at position 6"},
    {"1.2.3-a+", "empty build identifier at end of input"},
    {"1.2.3-a..b", "empty pre-release identifier at position 8"},
    {"1.2.3-a.", "empty pre-release identifier at end of input"},
    {"1.2.3+a..b", "empty build identifier at position 8"},
    {"1.2.3-a_b", "unexpected character '_' in pre-release identifier at position 7"},
    {"1.2.3+a+b", "unexpected character '+' in build identifier at position 7"},
    {"v1.2.3", "expected major version number at position 0, found character 'v'"},
    {"-1.2.3", "expected major version number at position 0, found character '-'"},
    {" 1.2.3", "expected major version number at position 0, found character ' '"},
    {"1.2.3 ", "unexpected character ' ' after patch version number"},
    {"1.2.3-beta ", "unexpected character ' ' in pre-release identifier at position 10"},
    {"1.2.3\n", "unexpected character '\\x0A' after patch version number"},
    {"1.2.3\0"sv, "unexpected character '\\x00' after patch version number"},
    {"\xEF\xBB\xBF" "1.2.3", "expected major version number at position 0, found character '\\xEF'"},
    {"1.2.3-caf\xC3\xA9", "unexpected character '\\xC3' in pre-release identifier at position 9"},
    {"1.2.3+\xFF", "unexpected character '\\xFF' in build identifier at position 6"},
};

TEST(SemverParse, ParsesAndPrintsTable) {
    for (const auto& c : kParseCases) {
        // The trace names the failing row, since all rows share one test.
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        const auto result = semver::parse(c.input);
        if (c.error) {
            // ASSERT returns from the whole test, so result.error() is never read on a value. The
            // streamed text shows what was wrongly accepted.
            ASSERT_FALSE(result.has_value()) << result->to_string();
            // Messages must match exactly. Positions are zero-based byte offsets: "1..3" reports
            // position 2, the second dot. Bytes outside printable ASCII appear as \xHH, as in the
            // rows with '\x0A', '\x00', '\xEF' or '\xFF'.
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // Byte-for-byte equality works because each value has one spelling. Numeric parts
            // carry no leading zeros, and alphanumeric and build identifiers keep their text as
            // given.
            EXPECT_EQ(result->to_string(), c.input);
        }
    }
}

TEST(SemverParse, SplitsIntoParts) {
    const auto plain = semver::parse("0.3.2");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->major, 0u);
    EXPECT_EQ(plain->minor, 3u);
    EXPECT_EQ(plain->patch, 2u);
    // Without '-' or '+' both lists stay empty rather than holding one empty identifier.
    EXPECT_TRUE(plain->pre.empty());
    EXPECT_TRUE(plain->build.empty());

    // 18446744073709551615 is 2^64-1, the largest major that fits. "x1" mixes a letter with a
    // digit, so it is not numeric. Build identifier "001" keeps its leading zeros because build
    // parts are stored as text.
    const auto full = semver::parse("18446744073709551615.0.7-rc.12.x1+001.sha-1");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->major, 18446744073709551615u);
    EXPECT_EQ(full->patch, 7u);
    ASSERT_EQ(full->pre.size(), 3u);
    EXPECT_EQ(full->pre[0].text, "rc");
    EXPECT_FALSE(full->pre[0].is_numeric());
    EXPECT_EQ(full->pre[1].text, "12");
    EXPECT_TRUE(full->pre[1].is_numeric());
    EXPECT_FALSE(full->pre[2].is_numeric());
    EXPECT_EQ(full->build, (std::vector<std::string>{"001", "sha-1"}));
}

// Each pair is a < b.
const std::pair<std::string_view, std::string_view> kLess[] = {
    // semver.org's precedence example, link by link
    {"1.0.0-alpha", "1.0.0-alpha.1"},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
    {"1.0.0-alpha.beta", "1.0.0-beta"},
    {"1.0.0-beta", "1.0.0-beta.2"},
    {"1.0.0-beta.2", "1.0.0-beta.11"},
    {"1.0.0-beta.11", "1.0.0-rc.1"},
    {"1.0.0-rc.1", "1.0.0"},
    // major, minor, patch as numbers, in that order
    {"1.9.0", "1.10.0"},
    {"2.0.0", "10.0.0"},
    {"1.2.99", "1.3.0"},
    {"1.99.99", "2.0.0"},
    {"0.0.0", "18446744073709551615.0.0"},
    {"1.0.0+zzz", "1.0.1"},
    {"1.0.0", "1.0.1-alpha"},
    // pre-release: numeric below alphanumeric, alphanumeric in ASCII order, numbers of any size
    {"1.0.0-2", "1.0.0-10"},
    {"1.0.0-999", "1.0.0-a"},
    {"1.0.0-2", "1.0.0-1a"},
    {"1.0.0-Beta", "1.0.0-alpha"},
    {"1.0.0-alpha-1", "1.0.0-alpha1"},
    {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
    // pre-release decides before build metadata, and a release stays above any pre-release
    {"1.0.0-alpha+999", "1.0.0-beta"},
    {"1.0.0-rc.1+build.5", "1.0.0"},
    {"1.0.0-rc.1", "1.0.0-rc.1+0"},
    // build metadata
    {"1.0.0", "1.0.0+1"},
    {"1.0.0+1", "1.0.0+2"},
    {"1.0.0+1", "1.0.0+001"},
    {"1.0.0+001", "1.0.0+2"},
    {"1.0.0+0", "1.0.0+00"},
    {"1.0.0+00", "1.0.0+1"},
    {"1.0.0+9", "1.0.0+10"},
    {"1.0.0+999", "1.0.0+a"},
    {"1.0.0+0099", "1.0.0+0a"},
    {"1.0.0+A", "1.0.0+a"},
    {"1.0.0+a", "1.0.0+a.0"},
    {"1.0.0+build.9", "1.0.0+build.10"},
    {"1.0.0+99999999999999999999", "1.0.0+100000000000000000000"},
    {"1.0.0+000000000000000000000000000001", "1.0.0+2"},
};

// Each pair is checked in both directions and against itself, so the operators and compare() must
// agree. Build metadata breaks ties here. In the rows, a version with no build sorts first.
// Numeric build identifiers compare by value, and on equal value the one with fewer leading zeros
// sorts first ("+1" < "+001" < "+2"). Numeric sorts before alphanumeric ("+0099" < "+0a"), and a
// shorter list sorts first ("+a" < "+a.0").
TEST(SemverOrder, OrdersTable) {
    for (const auto& [a_text, b_text] : kLess) {
        SCOPED_TRACE(testing::Message() << a_text << " < " << b_text);
        const auto a = semver::parse(a_text);
        const auto b = semver::parse(b_text);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_TRUE(*a < *b);
        EXPECT_TRUE(*b > *a);
        EXPECT_FALSE(*a == *b);
        // compare() returns std::strong_ordering, so equal must mean indistinguishable. This is
        // why "+1" and "+001" have to differ.
        EXPECT_EQ(semver::compare(*a, *b), std::strong_ordering::less);
        EXPECT_EQ(semver::compare(*b, *a), std::strong_ordering::greater);
        EXPECT_EQ(semver::compare(*a, *a), std::strong_ordering::equal);
        // Two separate parses of the same text must compare equal, so equality depends only on the
        // parsed content.
        EXPECT_EQ(*a, *semver::parse(a_text));
    }
}

// The ordering must be a total order over everything in the table, not just the listed pairs.
TEST(SemverOrder, SortingTheChainRestoresIt) {
    // The chain crosses pre-release, release and build rows, so one sort checks that these rules
    // fit together.
    const std::vector<std::string_view> chain = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+001",  "1.0.0+2",      "1.0.0+a",
        "1.0.0+a.0",   "1.0.1",
    };
    std::vector<semver::Version> versions;
    // The chain is pushed in reverse so the sort must move every element; a sorted start could
    // pass with a broken comparison.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        versions.push_back(*semver::parse(*it));
    }
    // std::ranges::sort compares through ranges::less, which needs Version to be totally ordered.
    // The test would not compile otherwise.
    std::ranges::sort(versions);
    std::vector<std::string> printed;
    for (const auto& v : versions) {
        printed.push_back(v.to_string());
    }
    // Comparing printed text also depends on to_string() reproducing each input exactly.
    EXPECT_EQ(printed, std::vector<std::string>(chain.begin(), chain.end()));
}

}  // namespace
