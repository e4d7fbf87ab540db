// The regex engine behind URL pattern components, on ECMAScript semantics that the conformance data does not reach.
#include "base/urlpattern/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using urlpattern::detail::CaseMode;
using urlpattern::detail::MatchOutcome;
using urlpattern::detail::Regex;

// Groups 0..n of a match as strings (nullopt for a group that took no part), or nullopt for no match.
std::optional<std::vector<std::optional<std::u32string>>> exec(const std::u32string& pattern,
                                                               const std::u32string& input,
                                                               CaseMode mode = CaseMode::Sensitive) {
    // A pattern that fails to compile is reported with the engine's message, and the case then
    // reads as no match.
    const auto re = Regex::compile(pattern, mode);
    EXPECT_TRUE(re) << (re ? "" : re.error());
    if (!re) return std::nullopt;
    Regex::Captures caps;
    // Anything other than Match, including TooComplex, becomes nullopt, so Semantics cannot tell
    // no match apart from running out of budget.
    if (re->exec(input, &caps) != MatchOutcome::Match) return std::nullopt;
    std::vector<std::optional<std::u32string>> groups;
    // slots holds a start and an end index for each group, with group 0 as the whole match; a
    // negative start marks a group that took no part. Matching "aba" in "baaabac" gives group 0
    // the slots 3 and 6.
    for (std::size_t g = 0; g < caps.slots.size() / 2; ++g) {
        if (caps.slots[2 * g] < 0) {
            groups.emplace_back(std::nullopt);
        } else {
            groups.emplace_back(input.substr(static_cast<std::size_t>(caps.slots[2 * g]),
                                             static_cast<std::size_t>(caps.slots[2 * g + 1] - caps.slots[2 * g])));
        }
    }
    return groups;
}

using G = std::vector<std::optional<std::u32string>>;

TEST(Regex, Semantics) {
    struct Case {
        std::u32string pattern;
        std::u32string input;
        std::optional<G> expected;
    };
    // For "(?=(a+))a*b\1" on "baaabac": at index 1 the lookahead captures "aaa" and is never
    // retried with a shorter capture, so index 1 fails, and index 2 fails the same way. At index 3
    // it captures "a", a*b takes "ab" and \1 takes the final "a", giving "aba".
    const Case cases[] = {
        {U"^(a+?)(a*)$", U"aaa", G{U"aaa", U"a", U"aa"}},
        {U"^(a{1,2})(a{2,})$", U"aaaaa", G{U"aaaaa", U"aa", U"aaa"}},
        {U"^(a{1,2}?)(a*)$", U"aaa", G{U"aaa", U"a", U"aa"}},
        // Captures inside a quantified group start over at each iteration.
        {U"^(?:(a)|b)+$", U"ab", G{U"ab", std::nullopt}},
        // An iteration that matches nothing ends the loop.
        {U"^(a*)*$", U"", G{U"", std::nullopt}},
        {U"^(a*)+$", U"b", std::nullopt},
        // Leftmost match, captures from a lookahead, a backreference.
        {U"(?=(a+))a*b\\1", U"baaabac", G{U"aba", U"a"}},
        {U"(?<=\\$)\\d+", U"cost $42", G{U"42"}},
        {U"(?<!\\$)\\b\\d+", U"$4 5", G{U"5"}},
        {U"(?<=(\\d)(\\d))x", U"12x", G{U"x", U"1", U"2"}},
        {U"(?!a)\\w", U"ab", G{U"b"}},
        {U"^.$", U"\n", std::nullopt},
        {U"^.$", U"\U0001F600", G{U"\U0001F600"}},
        {U"\\bfoo\\b", U"a foo b", G{U"foo"}},
        {U"^[\\d--[0-4]]$", U"7", G{U"7"}},
        {U"^[\\d--[0-4]]$", U"3", std::nullopt},
        {U"^[[a-z]&&[^aeiou]]+$", U"bcd", G{U"bcd"}},
        {U"^[[a-z]&&[^aeiou]]+$", U"bed", std::nullopt},
        {U"^[^]+?$", U"/x", G{U"/x"}},
        {U"^\\u{1F600}\\uD83D\\uDE00$", U"\U0001F600\U0001F600", G{U"\U0001F600\U0001F600"}},
        {U"^\\x41\\cJ\\0$", std::u32string(U"A\n") + char32_t{0}, G{std::u32string(U"A\n") + char32_t{0}}},
        {U"^(a|ab)(c|bcd)(d*)$", U"abcd", G{U"abcd", U"a", U"bcd", U""}},
    };
    // In "^(a|ab)(c|bcd)(d*)$" on "abcd", the first alternative a is kept because "bcd" lets the
    // rest succeed, so alternatives are tried left to right rather than longest first. The -- and
    // && classes are the set subtraction and intersection of the v-mode grammar.
    for (const auto& c : cases) {
        // The pattern is narrowed character by character only to label a failure.
        EXPECT_EQ(exec(c.pattern, c.input), c.expected) << std::string(c.pattern.begin(), c.pattern.end());
    }
}

TEST(Regex, IgnoreCase) {
    // Both the literals and the class range match upper-case input.
    EXPECT_TRUE(exec(U"^foo[a-c]$", U"FOOB", CaseMode::Insensitive));
    EXPECT_TRUE(exec(U"^k$", U"\u212A", CaseMode::Insensitive));  // KELVIN SIGN folds to k
    // Under ignore case a negated class excludes both cases of a, so A does not match.
    EXPECT_TRUE(exec(U"^[^a]$", U"A", CaseMode::Insensitive) == std::nullopt);
    // Backreferences also compare without regard to case.
    EXPECT_TRUE(exec(U"^(a)\\1$", U"aA", CaseMode::Insensitive));
    // Without a mode argument, matching stays case-sensitive.
    EXPECT_TRUE(exec(U"^foo$", U"FOO") == std::nullopt);
}

TEST(Regex, SyntaxErrorsOfVMode) {
    // Each of these is a syntax error under the v-mode grammar, for example a reversed range, a
    // quantifier with nothing to repeat, a quantified lookahead, or \3 when only two groups exist.
    for (const std::u32string pattern :
         {U"a{2,1}", U"a**", U"*", U"\\m", U"{", U"a{,5}", U"}", U"]", U"(a", U"a)", U"[a-]", U"[(]", U"[a&&&b]",
          U"[a-z&&b]", U"[a!!b]", U"\\1(a)(b)\\3", U"^*", U"(?=a)*", U"\\u{110000}", U"\\c1", U"[z-a]"}) {
        EXPECT_FALSE(Regex::compile(pattern, CaseMode::Sensitive))
            << std::string(pattern.begin(), pattern.end());
    }
    // Refused on purpose (see regex.h).
    for (const std::u32string pattern : {U"\\p{L}", U"[\\q{ab}]", U"(?<n>a)", U"(?i:a)", U"a{60000}b{60000}"}) {
        EXPECT_FALSE(Regex::compile(pattern, CaseMode::Sensitive))
            << std::string(pattern.begin(), pattern.end());
    }
    // These are accepted: escaped syntax characters, an empty class, an empty group, and a
    // backreference written before its group.
    for (const std::u32string pattern : {U"[\\-]", U"\\/", U"[a\\-z]", U"a{2}", U"(?:)", U"[]", U"\\1(a)"}) {
        EXPECT_TRUE(Regex::compile(pattern, CaseMode::Sensitive)) << std::string(pattern.begin(), pattern.end());
    }
}

TEST(Regex, CatastrophicBacktrackingStopsAtTheBudget) {
    // With no b in the input, every a can be taken by either alternative, so a plain backtracking
    // search would try about 2^64 paths before failing.
    const auto re = Regex::compile(U"^(a|a)*b$", CaseMode::Sensitive);
    ASSERT_TRUE(re);
    // Running out of budget is a separate outcome, not a failed match.
    EXPECT_EQ(re->exec(std::u32string(64, U'a'), nullptr), MatchOutcome::TooComplex);
    // The same compiled regex still matches on a later call.
    EXPECT_EQ(re->exec(U"aab", nullptr), MatchOutcome::Match);
}

}  // namespace
