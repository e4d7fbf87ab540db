// A small backtracking engine for the ECMAScript regular expressions that URL patterns generate: the standard
// compiles each component with the "v" flag (and "i" for ignoreCase). Internal to base/urlpattern.
//
// Supported: alternation, capturing and non-capturing groups, greedy and lazy quantifiers ({n,m} included),
// ".", "^", "$", \b, \B, lookahead and lookbehind, backreferences, character class escapes (\d \s \w and their
// negations), and "v"-mode classes with nested classes, ranges, "&&" intersection and "--" subtraction.
// Not supported (compiling fails with a message): property escapes (\p{...}), strings in classes (\q{...}),
// named groups and \k, and inline modifiers ((?i:...)). Case-insensitive matching folds ASCII letters plus the
// two non-ASCII code points whose simple case folding is ASCII (U+017F, U+212A).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace urlpattern::detail {

enum class CaseMode : std::uint8_t { Sensitive, Insensitive };

// Result of one match attempt.
enum class MatchOutcome : std::uint8_t { Match, NoMatch, TooComplex };

class Regex {
public:
    [[nodiscard]] static std::expected<Regex, std::string> compile(std::u32string_view pattern, CaseMode mode);

    // Captured spans as [start, end) code point indexes; -1 when a group did not take part.
    struct Captures {
        std::vector<std::int64_t> slots;  // 2 per group, group 0 first
    };

    // RegExpBuiltinExec from index 0: the first match at the leftmost position. Captures may be null.
    [[nodiscard]] MatchOutcome exec(std::u32string_view input, Captures* captures) const;

    // Number of capturing groups, not counting the whole match.
    [[nodiscard]] std::size_t group_count() const { return groups_; }

    struct Inst {
        std::uint8_t op = 0;
        bool backward = false;
        std::uint32_t a = 0;
        std::uint32_t b = 0;
    };
    struct Range {
        char32_t lo;
        char32_t hi;
    };

private:
    std::vector<Inst> program_;
    std::vector<std::vector<Range>> classes_;
    std::size_t groups_ = 0;
    std::size_t registers_ = 0;
    bool ignore_case_ = false;
    bool anchored_ = false;

    friend class Compiler;
    friend class Vm;
};

}  // namespace urlpattern::detail
