/*
 * Compiles a URL pattern into eight components (protocol, username, password, hostname, port,
 * pathname, search, hash) and matches URLs, strings or init records against them, following the
 * URLPattern standard. A constructor string goes through ConstructorStringParser, which uses the
 * lenient tokenizer, to give a UrlPatternInit. process_init then merges it with any base URL.
 * compile() runs each component's text through PatternParser, which uses the strict tokenizer, to
 * get Parts. From the Parts it builds a regular expression with its group names, a normalized
 * pattern string, and an optional FastPath with literal and prefix shortcuts. test() on a URL
 * record uses the per-component TestStep shortcuts without allocating, while exec() runs match_all
 * to collect named groups. Errors are thrown internally as TypeError and turned into Error at each
 * public entry point.
 */
#include "base/urlpattern/urlpattern.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "base/url/url.h"
#include "base/urlpattern/regex.h"
#include "base/urlpattern/unicode.h"

namespace urlpattern {
namespace {

using detail::decode_utf8;
using detail::encode_utf8;
using detail::to_scalar_values;

// The standard's TypeError. Thrown inside this file only; the public functions turn it into an Error.
struct TypeError {
    std::string message;
};

// Marked noreturn so callers can put it in a branch that would otherwise need a return value.
[[noreturn]] void type_error(std::string message) { throw TypeError{std::move(message)}; }

// ---------------------------------------------------------------------------------------------------------------
// Tokenizer

enum class TokenType : std::uint8_t {
    // "{" and "}" delimit a group; the parsers use them to bracket an optional prefix, a name or
    // regexp, and a suffix.
    Open,
    Close,
    // Value is the text between the outer parentheses, without them.
    Regexp,
    // Value is the name without its leading ":".
    Name,
    Char,
    // Value is only the escaped code point; the token's index is the backslash's position.
    EscapedChar,
    // "+" or "?"; "*" gets its own type because it can also stand alone as a full wildcard.
    OtherModifier,
    Asterisk,
    // Empty value at index input.size(); it is the last token, and both parsers stop on it.
    End,
    // Produced only under the Lenient policy. Value is the text that could not be tokenized, such
    // as a lone ":" or "(".
    InvalidChar,
};

// index is where the token starts in code points, so a Name token's index is that of its ":";
// ConstructorStringParser slices the input between token indices.
struct Token {
    TokenType type;
    std::size_t index;  // code point index in the input
    std::u32string value;
};

// Strict throws a TypeError on the first bad character; Lenient records an InvalidChar token and
// keeps scanning.
enum class TokenizePolicy : std::uint8_t { Strict, Lenient };

// A name's first code point may be "$", "_" or ID_Start. Later ones may be "$", ZWNJ (U+200C), ZWJ
// (U+200D) or ID_Continue. ASCII digits are not ID_Start, so no tokenized name can begin with a
// digit.
bool is_valid_name_code_point(char32_t c, bool first) {
    if (first) {
        return c == '$' || c == '_' || detail::is_id_start(c);
    }
    return c == '$' || c == 0x200C || c == 0x200D || detail::is_id_continue(c);
}

bool is_ascii(char32_t c) { return c < 0x80; }

// index_ is the start of the token being scanned, next_ is the position just after cp_, and each
// add() moves index_ to the end of the token it records.
class Tokenizer {
public:
    Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

    // Every branch must move index_ forward, through add() or a thrown error, or the loop would
    // never end.
    std::vector<Token> run() {
        while (index_ < input_.size()) {
            seek_and_next(index_);
            if (cp_ == '*') {
                add_default(TokenType::Asterisk);
            } else if (cp_ == '+' || cp_ == '?') {
                add_default(TokenType::OtherModifier);
            } else if (cp_ == '\\') {
                // A backslash as the last code point has nothing to escape; in lenient mode the
                // backslash alone becomes InvalidChar.
                if (index_ == input_.size() - 1) {
                    tokenizing_error(next_, index_);
                    continue;
                }
                // For input "\:" the token is EscapedChar ":" at index 0, and index_ moves to 2.
                const std::size_t escaped_index = next_;
                next();
                add_with_length(TokenType::EscapedChar, next_, escaped_index);
            } else if (cp_ == '{') {
                add_default(TokenType::Open);
            } else if (cp_ == '}') {
                add_default(TokenType::Close);
            } else if (cp_ == ':') {
                name();
            } else if (cp_ == '(') {
                regexp();
            } else {
                add_default(TokenType::Char);
            }
        }
        // Appended unconditionally, so even an empty input yields one End token.
        add_with_length(TokenType::End, index_, index_);
        return std::move(tokens_);
    }

private:
    std::u32string_view input_;
    TokenizePolicy policy_;
    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    std::size_t next_ = 0;
    char32_t cp_ = 0;

    // Reads the code point at next_ and moves next_ past it; callers make sure next_ is within the
    // input.
    void next() { cp_ = input_[next_++]; }
    void seek_and_next(std::size_t i) {
        next_ = i;
        next();
    }

    // The token's index is index_, where scanning of this token began, even when its value starts
    // later (names, regexps, escapes).
    void add(TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
        tokens_.push_back({type, index_, std::u32string(input_.substr(value_position, value_length))});
        index_ = next_position;
    }
    void add_with_length(TokenType type, std::size_t next_position, std::size_t value_position) {
        add(type, next_position, value_position, next_position - value_position);
    }
    // Records the single code point just read, spanning index_ to next_.
    void add_default(TokenType type) { add_with_length(type, next_, index_); }

    // In lenient mode the stretch from value_position to next_position becomes InvalidChar and
    // scanning resumes at next_position.
    void tokenizing_error(std::size_t next_position, std::size_t value_position) {
        if (policy_ == TokenizePolicy::Strict) {
            type_error("Invalid pattern: unexpected character");
        }
        add_with_length(TokenType::InvalidChar, next_position, value_position);
    }

    // Scans name code points after the ":" until the first invalid one. For ":id/x" at index 0:
    // start is 1, "i" and "d" are valid, and "/" stops the loop with position 3, giving Name "id"
    // with index_ set to 3.
    void name() {
        std::size_t position = next_;
        const std::size_t start = position;
        while (position < input_.size()) {
            seek_and_next(position);
            if (!is_valid_name_code_point(cp_, position == start)) {
                break;
            }
            position = next_;
        }
        // No valid code point after ":" (as in "://"), so only the ":" becomes an error or
        // InvalidChar token.
        if (position <= start) {
            tokenizing_error(start, index_);
            return;
        }
        add_with_length(TokenType::Name, position, start);
    }

    // Scans from just after "(" until the matching ")". depth counts unescaped parentheses; only
    // ASCII is allowed, the first code point may not be "?", and each nested "(" must be followed
    // by "?", so nested groups cannot capture on their own.
    void regexp() {
        int depth = 1;
        std::size_t position = next_;
        const std::size_t start = position;
        bool error = false;
        while (position < input_.size()) {
            seek_and_next(position);
            // On an error the token covers just the "(" (index_ to start), and scanning resumes
            // right after it.
            if (!is_ascii(cp_) || (position == start && cp_ == '?')) {
                tokenizing_error(start, index_);
                error = true;
                break;
            }
            // A backslash escapes the next code point, so an escaped ")" or "(" leaves depth
            // unchanged.
            if (cp_ == '\\') {
                if (position == input_.size() - 1) {
                    tokenizing_error(start, index_);
                    error = true;
                    break;
                }
                // Consumes the escaped code point; position then skips past both.
                next();
                if (!is_ascii(cp_)) {
                    tokenizing_error(start, index_);
                    error = true;
                    break;
                }
                position = next_;
                continue;
            }
            if (cp_ == ')') {
                if (--depth == 0) {
                    position = next_;
                    break;
                }
            } else if (cp_ == '(') {
                ++depth;
                // A "(" as the last code point can have no "?" after it.
                if (position == input_.size() - 1) {
                    tokenizing_error(start, index_);
                    error = true;
                    break;
                }
                // Peeks at the code point after "(" and then restores next_, so the "?" is scanned
                // again as an ordinary code point on the next round.
                const std::size_t temporary = next_;
                next();
                if (cp_ != '?') {
                    tokenizing_error(start, index_);
                    error = true;
                    break;
                }
                next_ = temporary;
            }
            position = next_;
        }
        if (error) {
            return;
        }
        // The input ended before the matching ")".
        if (depth != 0) {
            tokenizing_error(start, index_);
            return;
        }
        // Drops the closing ")". For "(\d+)" at index 0: start is 1, the ")" at 4 leaves position
        // at 5, and the length is 5 − 1 − 1 = 3, giving "\d+".
        const std::size_t length = position - start - 1;
        // An empty group "()" is rejected.
        if (length == 0) {
            tokenizing_error(start, index_);
            return;
        }
        add(TokenType::Regexp, position, start, length);
    }
};

std::vector<Token> tokenize(std::u32string_view input, TokenizePolicy policy) {
    return Tokenizer(input, policy).run();
}

// ---------------------------------------------------------------------------------------------------------------
// Parts and the pattern parser

enum class PartType : std::uint8_t { FixedText, Regexp, SegmentWildcard, FullWildcard };
// Optional is "?", ZeroOrMore is "*", OneOrMore is "+".
enum class Modifier : std::uint8_t { None, Optional, ZeroOrMore, OneOrMore };

// value holds the encoded text for FixedText, the regexp source for Regexp, and is empty for both
// wildcard types.
struct Part {
    PartType type;
    std::u32string value;
    Modifier modifier = Modifier::None;
    // Either the tokenized name or a decimal counter ("0", "1", …) for unnamed groups;
    // generate_pattern_string tells them apart by a leading digit.
    std::u32string name;
    // Encoded text inside the group's braces, or the component's prefix character taken before
    // ":name"; matched before and after the group.
    std::u32string prefix;
    std::u32string suffix;
};

// delimiter is the text a segment wildcard cannot cross; prefix is the single character that,
// written right before a group, becomes that group's prefix instead of fixed text.
struct ComponentOptions {
    std::u32string delimiter;
    std::u32string prefix;
    bool ignore_case = false;
};

// Empty delimiter and prefix; ignore_case off.
const ComponentOptions kDefaultOptions{};
// A hostname segment wildcard stops at "."; there is no automatic prefix.
const ComponentOptions kHostnameOptions{U".", U"", false};
// In a pathname, "/" both delimits segments and attaches to a following group as its prefix, so
// "/:id?" makes the slash optional together with the group.
const ComponentOptions kPathnameOptions{U"/", U"/", false};

constexpr std::u32string_view kFullWildcardRegexp = U".*";

using Encoder = std::u32string (*)(std::u32string_view);

// Backslash-escapes regexp syntax characters, "/" included, so the text matches literally: "a.b"
// becomes "a\.b".
std::u32string escape_regexp_string(std::u32string_view input) {
    std::u32string out;
    for (char32_t c : input) {
        if (std::u32string_view(U".+*?^${}()[]|/\\").find(c) != std::u32string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Backslash-escapes pattern syntax characters so the text parses back as fixed text: "a:b" becomes
// "a\:b".
std::u32string escape_pattern_string(std::u32string_view input) {
    std::u32string out;
    for (char32_t c : input) {
        if (std::u32string_view(U"+*?:{}()\\").find(c) != std::u32string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Byte version for UTF-8 text. Escaping byte by byte is enough because every escaped character is
// ASCII, and UTF-8 lead and continuation bytes are all 0x80 or above.
std::string escape_pattern_string(std::string_view input) {
    std::string out;
    for (char c : input) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// For pathname options this gives "[^\/]+?", a lazy run of at least one non-delimiter code point.
std::u32string segment_wildcard_regexp(const ComponentOptions& options) {
    return U"[^" + escape_regexp_string(options.delimiter) + U"]+?";
}

// None gives an empty string, so callers can append the result unconditionally.
std::u32string_view modifier_string(Modifier m) {
    switch (m) {
        case Modifier::ZeroOrMore: return U"*";
        case Modifier::Optional: return U"?";
        case Modifier::OneOrMore: return U"+";
        case Modifier::None: break;
    }
    return U"";
}

// Single-use parser over strict tokens. Consecutive fixed text gathers in pending_ and becomes one
// FixedText part when a group or the end forces a flush.
class PatternParser {
public:
    PatternParser(std::u32string_view input, const ComponentOptions& options, Encoder encode)
        : tokens_(tokenize(input, TokenizePolicy::Strict)),
          options_(options),
          encode_(encode),
          segment_wildcard_(segment_wildcard_regexp(options)) {}

    // Each round tries, in order: a group with an optional one-character prefix, plain text, a
    // "{...}" group, and otherwise End. For pathname "/users/:id", "/users" gathers as text; then
    // "/" followed by Name "id" flushes it and adds a segment wildcard named "id" with prefix "/".
    std::vector<Part> run() {
        while (index_ < tokens_.size()) {
            const Token* char_token = try_consume(TokenType::Char);
            const Token* name_token = try_consume(TokenType::Name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token != nullptr || regexp_or_wildcard != nullptr) {
                // A prefix character other than the component's prefix (any character under the
                // default options, whose prefix is empty) stays fixed text, so "-:id" in a
                // pathname yields text "-" and a group with no prefix.
                std::u32string prefix = char_token != nullptr ? char_token->value : U"";
                if (!prefix.empty() && prefix != options_.prefix) {
                    pending_ += prefix;
                    prefix.clear();
                }
                // Flushed before adding the group so the fixed text keeps its place in the part
                // order.
                flush_pending();
                const Token* modifier = try_consume_modifier();
                add_part(prefix, name_token, regexp_or_wildcard, U"", modifier);
                continue;
            }
            // A Char that is not followed by a group is ordinary text.
            const Token* fixed = char_token;
            if (fixed == nullptr) {
                fixed = try_consume(TokenType::EscapedChar);
            }
            if (fixed != nullptr) {
                pending_ += fixed->value;
                continue;
            }
            // Reads "{prefix :name(regexp) suffix}modifier". Any other token before "}", such as a
            // nested "{" or a second group, makes consume_required throw.
            if (try_consume(TokenType::Open) != nullptr) {
                const std::u32string prefix = consume_text();
                name_token = try_consume(TokenType::Name);
                regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
                const std::u32string suffix = consume_text();
                // An unclosed "{" or extra content inside it ends up here.
                consume_required(TokenType::Close);
                const Token* modifier = try_consume_modifier();
                add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier);
                continue;
            }
            // Anything else must be End; a leading "?" or a stray "}" makes this throw "unexpected
            // token".
            flush_pending();
            consume_required(TokenType::End);
        }
        return std::move(parts_);
    }

private:
    std::vector<Token> tokens_;
    // A reference, so the options object must outlive the parser; callers pass the file-level
    // constants or compile()'s locals.
    const ComponentOptions& options_;
    Encoder encode_;
    std::u32string segment_wildcard_;
    std::vector<Part> parts_;
    // Text waiting to become a FixedText part; it is encoded only when flushed.
    std::u32string pending_;
    // Group names used so far, for duplicate detection.
    std::unordered_set<std::u32string> names_;
    std::size_t index_ = 0;
    int next_numeric_name_ = 0;

    // Reads tokens_[index_] without a bounds check. This relies on End being the last token:
    // parsing stops there before index_ can run past the end.
    const Token* try_consume(TokenType type) {
        const Token& t = tokens_[index_];
        if (t.type != type) {
            return nullptr;
        }
        ++index_;
        return &t;
    }
    // The modifier after a group; a "*" directly after a group is taken here as ZeroOrMore.
    const Token* try_consume_modifier() {
        const Token* t = try_consume(TokenType::OtherModifier);
        return t != nullptr ? t : try_consume(TokenType::Asterisk);
    }
    // A regexp may follow a name (":id(\d+)"). A bare "*" counts as a full wildcard only when no
    // name came before it, because after a name the "*" is its modifier.
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* t = try_consume(TokenType::Regexp);
        if (name_token == nullptr && t == nullptr) {
            t = try_consume(TokenType::Asterisk);
        }
        return t;
    }
    void consume_required(TokenType type) {
        if (try_consume(type) == nullptr) {
            type_error("Invalid pattern: unexpected token");
        }
    }
    // Joins Char and EscapedChar values until another token type appears; empty if none is
    // present.
    std::u32string consume_text() {
        std::u32string result;
        for (;;) {
            const Token* t = try_consume(TokenType::Char);
            if (t == nullptr) {
                t = try_consume(TokenType::EscapedChar);
            }
            if (t == nullptr) {
                return result;
            }
            result += t->value;
        }
    }

    // The whole pending run is encoded at once, so the canonicalizer sees the text as a unit
    // rather than piece by piece.
    void flush_pending() {
        if (pending_.empty()) {
            return;
        }
        std::u32string encoded = encode_(pending_);
        pending_.clear();
        parts_.push_back({PartType::FixedText, std::move(encoded), Modifier::None, U"", U"", U""});
    }

    // Builds the part for a group or a "{...}" block. The prefix and suffix arrive unencoded and
    // are encoded here.
    void add_part(const std::u32string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                  const std::u32string& suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::None;
        if (modifier_token != nullptr) {
            const char32_t m = modifier_token->value.front();
            modifier = m == '?' ? Modifier::Optional : m == '*' ? Modifier::ZeroOrMore : Modifier::OneOrMore;
        }
        // "{abc}" without a modifier and without a group is just text and joins pending_, so it
        // parses like "abc".
        if (name_token == nullptr && regexp_or_wildcard == nullptr && modifier == Modifier::None) {
            pending_ += prefix;
            return;
        }
        // "{abc}?" becomes an optional FixedText part; "{}?" adds nothing.
        flush_pending();
        if (name_token == nullptr && regexp_or_wildcard == nullptr) {
            if (prefix.empty()) {
                return;
            }
            parts_.push_back({PartType::FixedText, encode_(prefix), modifier, U"", U"", U""});
            return;
        }
        std::u32string regexp_value;
        // Name only → segment wildcard regexp; "*" → ".*"; otherwise the regexp token's text.
        if (regexp_or_wildcard == nullptr) {
            regexp_value = segment_wildcard_;
        } else if (regexp_or_wildcard->type == TokenType::Asterisk) {
            regexp_value = kFullWildcardRegexp;
        } else {
            regexp_value = regexp_or_wildcard->value;
        }
        // A custom regexp spelled exactly like a wildcard, for example ":id([^\/]+?)" in a
        // pathname, is stored as that wildcard type, so it serializes back as ":id".
        PartType type = PartType::Regexp;
        if (regexp_value == segment_wildcard_) {
            type = PartType::SegmentWildcard;
            regexp_value.clear();
        } else if (regexp_value == kFullWildcardRegexp) {
            type = PartType::FullWildcard;
            regexp_value.clear();
        }
        std::u32string name;
        if (name_token != nullptr) {
            name = name_token->value;
        } else {
            const std::string number = std::to_string(next_numeric_name_++);
            name.assign(number.begin(), number.end());
        }
        // For example "/:id/:id".
        if (!names_.insert(name).second) {
            type_error("Invalid pattern: duplicate group name");
        }
        parts_.push_back({type, std::move(regexp_value), modifier, std::move(name), encode_(prefix), encode_(suffix)});
    }
};

std::vector<Part> parse_pattern_string(std::u32string_view input, const ComponentOptions& options, Encoder encode) {
    return PatternParser(input, options, encode).run();
}

// The regular expression the standard generates, and its group names.
std::u32string generate_regexp(const std::vector<Part>& parts, const ComponentOptions& options,
                               std::vector<std::string>& names) {
    // "^" here and "$" at the end anchor the expression, so the whole component value must match.
    std::u32string result = U"^";
    for (const Part& part : parts) {
        // Fixed text with a modifier is wrapped as a non-capturing group: "{abc}?" becomes
        // "(?:abc)?".
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) {
                result += escape_regexp_string(part.value);
            } else {
                result += U"(?:" + escape_regexp_string(part.value) + U")";
                result += modifier_string(part.modifier);
            }
            continue;
        }
        // One name is recorded per non-fixed part, in order, so names[i] belongs to capturing
        // group i+1; compile_component checks that the compiled regexp has exactly that many
        // groups.
        names.push_back(encode_utf8(part.name));
        std::u32string regexp_value = part.value;
        if (part.type == PartType::SegmentWildcard) {
            regexp_value = segment_wildcard_regexp(options);
        } else if (part.type == PartType::FullWildcard) {
            regexp_value = kFullWildcardRegexp;
        }
        if (part.prefix.empty() && part.suffix.empty()) {
            // Gives "(re)" or "(re)?".
            if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
                result += U"(" + regexp_value + U")";
                result += modifier_string(part.modifier);
            } else {
                result += U"((?:" + regexp_value + U")";
                result += modifier_string(part.modifier);
                result += U")";
            }
            continue;
        }
        // "/:id?" in a pathname becomes "(?:\/([^\/]+?))?", so the prefix is optional together
        // with the group.
        if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
            result += U"(?:" + escape_regexp_string(part.prefix) + U"(" + regexp_value + U")" +
                      escape_regexp_string(part.suffix) + U")";
            result += modifier_string(part.modifier);
            continue;
        }
        // A repeated group with a prefix or suffix captures the first repetition plus each later
        // one preceded by suffix and prefix. "/:id+" in a pathname becomes
        // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", so "/a/b" captures "a/b".
        result += U"(?:" + escape_regexp_string(part.prefix) + U"((?:" + regexp_value + U")(?:" +
                  escape_regexp_string(part.suffix) + escape_regexp_string(part.prefix) + U"(?:" + regexp_value +
                  U"))*)" + escape_regexp_string(part.suffix) + U")";
        // ZeroOrMore makes the whole repeated block optional; OneOrMore leaves it as is.
        if (part.modifier == Modifier::ZeroOrMore) {
            result += U"?";
        }
    }
    result += U"$";
    return result;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Rebuilds a normalized pattern string from the parts for the component accessors. Braces and
// explicit regexps are added only where parsing the output again would otherwise give different
// parts.
std::u32string generate_pattern_string(const std::vector<Part>& parts, const ComponentOptions& options) {
    std::u32string result;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const Part& part = parts[index];
        const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
        const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) {
                result += escape_pattern_string(part.value);
                continue;
            }
            result += U"{" + escape_pattern_string(part.value) + U"}";
            result += modifier_string(part.modifier);
            continue;
        }
        // Tokenized names cannot start with an ASCII digit, so a leading digit marks a counter
        // name from an unnamed group, which is written without ":name".
        const bool custom_name = !is_ascii_digit(part.name.front());
        // A suffix, or a prefix other than the component's own prefix character, only survives
        // re-parsing inside "{}".
        bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        // A bare ":id" followed by text beginning with a name code point would absorb that text
        // into the name. Followed by an unnamed group, it would take that group as its own regexp.
        // Braces keep them apart.
        if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
            part.modifier == Modifier::None && next != nullptr && next->prefix.empty() && next->suffix.empty()) {
            if (next->type == PartType::FixedText) {
                needs_grouping = !next->value.empty() && is_valid_name_code_point(next->value.front(), false);
            } else {
                needs_grouping = is_ascii_digit(next->name.front());
            }
        }
        // With no prefix, fixed text ending in the prefix character would be re-read as the
        // group's prefix. Parts "/a/" and ":id" (from "/a/{:id}") therefore serialize as
        // "/a/{:id}", not "/a/:id".
        if (!needs_grouping && part.prefix.empty() && previous != nullptr && previous->type == PartType::FixedText &&
            !previous->value.empty() && !options.prefix.empty() && previous->value.back() == options.prefix.front()) {
            needs_grouping = true;
        }
        if (needs_grouping) {
            result += U"{";
        }
        result += escape_pattern_string(part.prefix);
        if (custom_name) {
            result += U":" + part.name;
        }
        if (part.type == PartType::Regexp) {
            result += U"(" + part.value + U")";
        } else if (part.type == PartType::SegmentWildcard && !custom_name) {
            result += U"(" + segment_wildcard_regexp(options) + U")";
        } else if (part.type == PartType::FullWildcard) {
            // A bare "*" is used where it cannot be misread. Right after an unmodified, ungrouped
            // group without a prefix, it would be taken as that group's modifier, so "(.*)" is
            // written instead; named full wildcards also become ":name(.*)".
            if (!custom_name && (previous == nullptr || previous->type == PartType::FixedText ||
                                 previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty())) {
                result += U"*";
            } else {
                result += U"(";
                result += kFullWildcardRegexp;
                result += U")";
            }
        }
        // A suffix starting with a name code point gets a backslash so it is not read as part of
        // the name: name "id" with suffix "x" gives "{:id\x}".
        if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
            is_valid_name_code_point(part.suffix.front(), false)) {
            result += U"\\";
        }
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) {
            result += U"}";
        }
        result += modifier_string(part.modifier);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Canonicalization through base/url

const url::Url& dummy_url(std::string_view text) {
    // Parsed once per kind; a failure here means the URL parser itself is broken.
    auto make = [](std::string_view t) {
        auto parsed = url::Url::parse(t);
        if (!parsed) {
            type_error("URL parser rejected a fixed URL");
        }
        return *parsed;
    };
    // Each fixed URL has its own function-local static, built on first use; any other text falls
    // through to the non-special one. Callers copy the returned URL before changing it.
    if (text == "https://dummy.invalid/") {
        static const url::Url u = make("https://dummy.invalid/");
        return u;
    }
    if (text == "https://dummy.invalid/?") {
        static const url::Url u = make("https://dummy.invalid/?");
        return u;
    }
    if (text == "https://dummy.invalid/#") {
        static const url::Url u = make("https://dummy.invalid/#");
        return u;
    }
    static const url::Url u = make("x-dummy://dummy.invalid/");
    return u;
}

bool is_special_scheme(std::string_view s) { return url::is_special_scheme(s); }

// Lets the URL parser validate and normalize the scheme by parsing "<value>://dummy.invalid/" and
// reading the scheme back, so "HTTPS" becomes "https". An empty value returns empty without
// parsing.
std::string canonicalize_protocol(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    auto parsed = url::Url::parse(std::string(value) + "://dummy.invalid/");
    if (!parsed) {
        type_error("Invalid protocol");
    }
    return parsed->scheme();
}

std::string canonicalize_userinfo(std::string_view value) {
    return url::percent_encode(value, url::EncodeSet::Userinfo);
}

// Copies the special-scheme dummy and runs the hostname state override, so special-host rules
// apply; the result is the serialized host.
std::string canonicalize_hostname(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    url::Url u = dummy_url("https://dummy.invalid/");
    if (!u.parse_with_override(value, url::State::Hostname)) {
        type_error("Invalid hostname");
    }
    return u.host_raw().value_or("");
}

// Only checks the character set and lowers ASCII letters: "[::ABCD]" becomes "[::abcd]". Anything
// other than hex digits, brackets and ":" is a TypeError.
std::string canonicalize_ipv6_hostname(std::string_view value) {
    std::string result;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') {
            type_error("Invalid IPv6 hostname");
        }
        result.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return result;
}

// Without a protocol the port is read as for a scheme that has no default port.
std::string canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
    // An empty port stays empty without parsing.
    if (value.empty()) {
        return {};
    }
    std::optional<url::Url> with_scheme;
    // When the protocol parses, a URL with that scheme is used so the port override sees the
    // scheme's default port. A protocol that does not parse falls back to the dummy scheme instead
    // of raising an error.
    if (protocol && !protocol->empty()) {
        if (auto parsed = url::Url::parse(std::string(*protocol) + "://dummy.invalid/")) {
            with_scheme = std::move(*parsed);
        }
    }
    url::Url u = with_scheme ? std::move(*with_scheme) : dummy_url("x-dummy://dummy.invalid/");
    if (!u.parse_with_override(value, url::State::Port)) {
        type_error("Invalid port");
    }
    // The result is the parsed number in decimal, so "080" becomes "80"; a port the parser leaves
    // unset comes back empty.
    const auto port = u.port_number();
    return port ? std::to_string(*port) : std::string();
}

// A relative value is prefixed with "/-" so the URL path parser sees a first segment that cannot
// be a dot segment; the "/-" is removed afterwards. For "foo bar": "/-foo bar" gives
// "/-foo%20bar", which becomes "foo%20bar".
std::string canonicalize_pathname(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    const bool leading_slash = value.front() == '/';
    const std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
    url::Url u = dummy_url("https://dummy.invalid/");
    u.set_pathname(modified);
    std::string result = u.pathname();
    // A result shorter than the two prefix characters becomes empty.
    if (!leading_slash) {
        result = result.size() >= 2 ? result.substr(2) : std::string();
    }
    return result;
}

// The URL parser's opaque path state, which base/url does not offer as a state override: tabs and newlines are
// dropped, "?" or "#" ends the path, and the rest is percent-encoded with the C0 control set.
std::string canonicalize_opaque_pathname(std::string_view value) {
    std::string path;
    for (char c : value) {
        if (c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == '?' || c == '#') {
            break;
        }
        path.push_back(c);
    }
    // Encodes only what is left after the tab and newline removal and the cut at "?" or "#".
    return url::percent_encode(path, url::EncodeSet::C0Control);
}

// Uses a dummy that already has an empty query and applies the query override; the result has no
// leading "?".
std::string canonicalize_search(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    url::Url u = dummy_url("https://dummy.invalid/?");
    if (!u.parse_with_override(value, url::State::Query)) {
        type_error("Invalid search");
    }
    return u.query_raw().value_or("");
}

// As for search: the fragment override on a dummy with an empty fragment, returned without "#".
std::string canonicalize_hash(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    url::Url u = dummy_url("https://dummy.invalid/#");
    if (!u.parse_with_override(value, url::State::Fragment)) {
        type_error("Invalid hash");
    }
    return u.fragment_raw().value_or("");
}

// Adapts a byte canonicalizer to the parser's Encoder signature by converting UTF-32 to UTF-8,
// canonicalizing, and decoding back. Each instantiation is a distinct function pointer.
template <std::string (*F)(std::string_view)>
std::u32string encoder(std::u32string_view value) {
    return decode_utf8(F(encode_utf8(value)));
}

// The port pattern is compiled before any protocol is known, so it is canonicalized as for a
// scheme with no default port.
std::string canonicalize_port_no_protocol(std::string_view value) { return canonicalize_port(value, std::nullopt); }

// ---------------------------------------------------------------------------------------------------------------
// Compiled components and matching

// Components made of fixed text, "*" and ":name" without modifiers match by a direct walk over the input, which
// yields the same result as the generated regular expression (".*" greedy, "[^d]+?" lazy) for ASCII input
// without line terminators: every canonicalized URL component is such a string.
struct FastElement {
    // Literal matches its text, Segment one or more code points short of the delimiter, and Full
    // any run, possibly empty.
    enum class Kind : std::uint8_t { Literal, Segment, Full };
    Kind kind;
    std::string text;     // Literal
    char delimiter = 0;   // Segment: 0 when any code point may repeat
};

// Upper bound on Segment and Full elements in a FastPath.
constexpr std::size_t kMaxFastGroups = 32;

// groups counts the Segment and Full elements; these appear in the same order as the regexp's
// capturing groups because only unmodified wildcard parts get here.
struct FastPath {
    std::vector<FastElement> elements;
    std::size_t groups = 0;
};

// The regex is always compiled. fast, literal, prefix and matches_any are shortcuts derived from
// the same parts, each giving the regex's result for the inputs it is used on.
struct Component {
    std::string pattern;
    // One name per capturing group, in group order.
    std::vector<std::string> names;
    // True when any part is a custom regexp; reported through has_regexp_groups().
    bool has_regexp_groups = false;
    bool ignore_case = false;
    detail::Regex regex;
    std::optional<FastPath> fast;
    bool matches_any = false;  // just "*": every value a URL record holds matches
    std::optional<std::string> literal;  // fixed text only, case-sensitive: matching is string equality
    // Fixed text then "*" (as in "/*" or "/api/*"), case-sensitive: a value of a URL record matches when it starts
    // with the text.
    std::optional<std::string> prefix;
};

bool ascii_only(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Returns nullopt for any modifier, custom regexp, non-ASCII text, or a delimiter longer than one
// code point. Adjacent literal text is merged: pathname "/api/:id" gives Literal "/api/" (fixed
// text plus the group's "/" prefix) followed by Segment with delimiter "/".
std::optional<FastPath> make_fast_path(const std::vector<Part>& parts, const ComponentOptions& options) {
    FastPath fp;
    // The matcher compares single bytes, so a delimiter must be one ASCII character or empty.
    if (options.delimiter.size() > 1 || !ascii_only(options.delimiter)) {
        return std::nullopt;
    }
    auto literal = [&](std::u32string_view text) {
        if (text.empty()) {
            return;
        }
        const std::string s = encode_utf8(text);
        if (!fp.elements.empty() && fp.elements.back().kind == FastElement::Kind::Literal) {
            fp.elements.back().text += s;
        } else {
            fp.elements.push_back({FastElement::Kind::Literal, s});
        }
    };
    for (const Part& part : parts) {
        if (part.modifier != Modifier::None || part.type == PartType::Regexp || !ascii_only(part.value) ||
            !ascii_only(part.prefix) || !ascii_only(part.suffix)) {
            return std::nullopt;
        }
        if (part.type == PartType::FixedText) {
            literal(part.value);
            continue;
        }
        literal(part.prefix);
        if (part.type == PartType::FullWildcard) {
            fp.elements.push_back({FastElement::Kind::Full, {}});
        } else {
            // An empty delimiter is stored as '\0', which the matcher reads as "no stopping
            // character".
            fp.elements.push_back({FastElement::Kind::Segment, {},
                                   options.delimiter.empty() ? '\0' : static_cast<char>(options.delimiter.front())});
        }
        // Counted per wildcard, matching the names that generate_regexp records for the same
        // parts.
        ++fp.groups;
        literal(part.suffix);
    }
    // The walk recurses once per element; past this many wildcards the iterative regex engine takes over.
    if (fp.groups > kMaxFastGroups) {
        return std::nullopt;
    }
    return fp;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Backtracking matcher over FastPath elements with a step budget. The first pass runs without
// memory. If it runs out, a second pass records each failed (element, position) state and gets a
// larger budget; TooComplex is reported only when that pass also runs out.
class FastMatcher {
public:
    // 2^20 steps (1,048,576) for the first pass and 2^27 for the memoized one.
    static constexpr std::uint64_t kBudget = 1U << 20;
    static constexpr std::uint64_t kMemoBudget = 1U << 27;

    // fp and the input are held by reference and view, so both must outlive the matcher; slots may
    // be null when no groups are wanted.
    FastMatcher(const FastPath& fp, std::string_view in, bool ignore_case, std::vector<std::int64_t>* slots)
        : fp_(fp), in_(in), ignore_case_(ignore_case), slots_(slots) {}

    detail::MatchOutcome run() {
        if (slots_ != nullptr) {
            // Two slots per group (start and end byte offset), −1 when unset.
            slots_->assign(2 * fp_.groups, -1);
        }
        if (walk(0, 0, 0)) {
            return detail::MatchOutcome::Match;
        }
        if (!exhausted_) {
            return detail::MatchOutcome::NoMatch;
        }
        // Many wildcards over a long input: again, remembering which states failed.
        exhausted_ = false;
        steps_ = 0;
        budget_ = kMemoBudget;
        // One flag per (element, position) pair, positions running 0 to input size; three elements
        // over 10 bytes need 4 × 11 = 44 flags.
        failed_.assign((fp_.elements.size() + 1) * (in_.size() + 1), false);
        if (walk(0, 0, 0)) {
            return detail::MatchOutcome::Match;
        }
        return exhausted_ ? detail::MatchOutcome::TooComplex : detail::MatchOutcome::NoMatch;
    }

private:
    const FastPath& fp_;
    std::string_view in_;
    bool ignore_case_;
    std::vector<std::int64_t>* slots_;
    std::uint64_t steps_ = 0;
    std::uint64_t budget_ = kBudget;
    bool exhausted_ = false;
    std::vector<bool> failed_;

    // Checks the remaining length first so the comparison stays inside the input. Case folding
    // covers ASCII letters only, which is all a fast input can contain.
    bool literal_at(const std::string& text, std::size_t pos) const {
        if (in_.size() - pos < text.size()) {
            return false;
        }
        if (!ignore_case_) {
            return in_.compare(pos, text.size(), text) == 0;
        }
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (ascii_lower(in_[pos + k]) != ascii_lower(text[k])) {
                return false;
            }
        }
        return true;
    }

    // Every call counts against the budget. Once exhausted, every call fails at once so the
    // recursion unwinds quickly. Reaching past the last element succeeds only when the whole input
    // is consumed.
    bool walk(std::size_t e, std::size_t pos, std::size_t group) {
        if (++steps_ > budget_) {
            exhausted_ = true;
        }
        if (exhausted_) {
            return false;
        }
        if (e == fp_.elements.size()) {
            return pos == in_.size();
        }
        // Row-major index into failed_: element e, byte position pos.
        const std::size_t memo = e * (in_.size() + 1) + pos;
        if (!failed_.empty() && failed_[memo]) {
            return false;
        }
        const bool ok = step(e, pos, group);
        // A failure caused by exhaustion proves nothing, so it is not recorded.
        if (!ok && !failed_.empty() && !exhausted_) {
            failed_[memo] = true;
        }
        return ok;
    }

    // Returns true so step() can return it directly. Captures are written only on the way back up
    // a successful path, so groups from abandoned attempts are left unchanged.
    bool capture(std::size_t group, std::size_t from, std::size_t to) {
        if (slots_ != nullptr) {
            (*slots_)[2 * group] = static_cast<std::int64_t>(from);
            (*slots_)[2 * group + 1] = static_cast<std::int64_t>(to);
        }
        return true;
    }

    // group is the index of the next wildcard; literals pass it on unchanged, and wildcards
    // advance it for their successors.
    bool step(std::size_t e, std::size_t pos, std::size_t group) {
        const FastElement& el = fp_.elements[e];
        switch (el.kind) {
            case FastElement::Kind::Literal:
                return literal_at(el.text, pos) && walk(e + 1, pos + el.text.size(), group);
            case FastElement::Kind::Full: {
                // A trailing Full takes the rest of the input, as a greedy ".*" at the end does.
                if (e + 1 == fp_.elements.size()) {
                    return capture(group, pos, in_.size());
                }
                // With a final literal after ".*", the only possible split puts the literal at the
                // input's end. For "*.js" on "a.b.js" the group captures "a.b".
                if (e + 2 == fp_.elements.size() && fp_.elements[e + 1].kind == FastElement::Kind::Literal) {
                    // ".*" then a final literal: the literal must end the input.
                    const std::string& tail = fp_.elements[e + 1].text;
                    if (in_.size() - pos < tail.size() || !literal_at(tail, in_.size() - tail.size())) {
                        return false;
                    }
                    return capture(group, pos, in_.size() - tail.size());
                }
                // Tries the longest span first, down to empty, mirroring greedy ".*"; the loop
                // runs end from in_.size() down to pos.
                for (std::size_t end = in_.size() + 1; end-- > pos;) {
                    if (walk(e + 1, end, group + 1)) {
                        return capture(group, pos, end);
                    }
                    if (exhausted_) {
                        return false;
                    }
                }
                return false;
            }
            case FastElement::Kind::Segment:
                // Tries the shortest span first (at least one byte), mirroring lazy "+?". It stops
                // once a span would include the delimiter, since every longer span would too:
                // Segment "/" on "ab/c" tries "a" and "ab", then fails.
                for (std::size_t end = pos + 1; end <= in_.size(); ++end) {
                    if (el.delimiter != '\0' && in_[end - 1] == el.delimiter) {
                        return false;
                    }
                    if (walk(e + 1, end, group + 1)) {
                        return capture(group, pos, end);
                    }
                    if (exhausted_) {
                        return false;
                    }
                }
                return false;
        }
        return false;
    }
};

// ASCII without CR or LF; branch-free so that the compiler vectorizes it.
bool fast_input(std::string_view in) {
    // Collects a flag for each byte instead of returning early, so the loop has no data-dependent
    // branch.
    unsigned bad = 0;
    for (const char c : in) {
        const auto b = static_cast<unsigned char>(c);
        bad |= static_cast<unsigned>(b >= 0x80) | static_cast<unsigned>(b == '\n') | static_cast<unsigned>(b == '\r');
    }
    return bad == 0;
}

// Matches one component; fills groups (one per name) when asked.
detail::MatchOutcome match_component(const Component& c, std::string_view input,
                                     std::vector<std::optional<std::string>>* groups) {
    // literal is set only for case-sensitive ASCII fixed text, so plain byte equality gives the
    // regexp's answer even for input the fast path would not accept.
    if (c.literal && groups == nullptr) {
        return input == *c.literal ? detail::MatchOutcome::Match : detail::MatchOutcome::NoMatch;
    }
    std::vector<std::int64_t> slots;
    std::vector<std::int64_t>* want = groups != nullptr ? &slots : nullptr;
    // The fast path runs only on ASCII input without CR or LF, where it agrees with the regexp;
    // anything else is decoded and run through the regex.
    if (c.fast && fast_input(input)) {
        const auto outcome = FastMatcher(*c.fast, input, c.ignore_case, want).run();
        if (outcome == detail::MatchOutcome::Match && groups != nullptr) {
            groups->clear();
            // Group g's byte span is cut straight from the input; fast inputs are ASCII, so bytes
            // and code points coincide.
            for (std::size_t g = 0; g < c.fast->groups; ++g) {
                if (slots[2 * g] < 0) {
                    groups->emplace_back(std::nullopt);
                } else {
                    groups->emplace_back(std::string(input.substr(static_cast<std::size_t>(slots[2 * g]),
                                                                  static_cast<std::size_t>(slots[2 * g + 1] - slots[2 * g]))));
                }
            }
        }
        return outcome;
    }
    // The regex works on code points, so capture offsets index decoded and each group is
    // re-encoded to UTF-8. Slots 0 and 1 hold the whole match, which is why groups start at 1.
    const std::u32string decoded = decode_utf8(input);
    detail::Regex::Captures captures;
    const auto outcome = c.regex.exec(decoded, groups != nullptr ? &captures : nullptr);
    if (outcome == detail::MatchOutcome::Match && groups != nullptr) {
        groups->clear();
        for (std::size_t g = 1; g <= c.names.size(); ++g) {
            const std::int64_t s = captures.slots[2 * g];
            const std::int64_t e = captures.slots[2 * g + 1];
            if (s < 0 || e < 0) {
                groups->emplace_back(std::nullopt);
            } else {
                groups->emplace_back(encode_utf8(std::u32string_view(decoded).substr(
                    static_cast<std::size_t>(s), static_cast<std::size_t>(e - s))));
            }
        }
    }
    return outcome;
}

// Parses the pattern text, generates the regexp and its names, compiles it, and then derives the
// normalized pattern string and the fast shortcuts from the same parts. Any step may throw
// TypeError.
Component compile_component(std::string_view input, Encoder encode, const ComponentOptions& options) {
    const std::vector<Part> parts = parse_pattern_string(decode_utf8(input), options, encode);
    Component c;
    const std::u32string regexp = generate_regexp(parts, options, c.names);
    auto compiled = detail::Regex::compile(
        regexp, options.ignore_case ? detail::CaseMode::Insensitive : detail::CaseMode::Sensitive);
    if (!compiled) {
        type_error(compiled.error());
    }
    // exec() pairs groups with names by position, so a custom regexp containing a capturing group
    // of its own would shift every later group; the mismatch in counts is rejected instead.
    if (compiled->group_count() != c.names.size()) {
        type_error("Invalid pattern: capturing group in a regular expression");
    }
    c.regex = std::move(*compiled);
    c.pattern = encode_utf8(generate_pattern_string(parts, options));
    c.has_regexp_groups = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.type == PartType::Regexp; });
    c.ignore_case = options.ignore_case;
    c.fast = make_fast_path(parts, options);
    // Case-sensitive with no wildcards: make_fast_path has merged all the text into at most one
    // Literal, so matching is equality with it. An empty pattern gives "".
    if (c.fast && !c.ignore_case && c.fast->groups == 0) {
        c.literal = c.fast->elements.empty() ? std::string() : c.fast->elements.front().text;
    }
    if (c.fast && !c.ignore_case && c.fast->groups == 1 && c.fast->elements.back().kind == FastElement::Kind::Full &&
        c.fast->elements.size() <= 2) {
        c.prefix = c.fast->elements.size() == 1 ? std::string() : c.fast->elements.front().text;
    }
    // Only a bare "*": no modifier, prefix or suffix.
    c.matches_any = parts.size() == 1 && parts[0].type == PartType::FullWildcard && parts[0].prefix.empty() &&
                    parts[0].suffix.empty() && parts[0].modifier == Modifier::None;
    return c;
}

// Whether the protocol pattern matches any of the six special schemes; "http{s}?" and "*" both do.
// This decides how the pathname is compiled and what a missing path defaults to.
bool matches_special_scheme(const Component& protocol) {
    for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
        if (match_component(protocol, scheme, nullptr) == detail::MatchOutcome::Match) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Constructor string parser

enum class ParserState : std::uint8_t {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done,
};

// Init, Authority and Done hold no component, so values for them are dropped.
void set_component(UrlPatternInit& init, ParserState state, std::string value) {
    switch (state) {
        case ParserState::Protocol: init.protocol = std::move(value); break;
        case ParserState::Username: init.username = std::move(value); break;
        case ParserState::Password: init.password = std::move(value); break;
        case ParserState::Hostname: init.hostname = std::move(value); break;
        case ParserState::Port: init.port = std::move(value); break;
        case ParserState::Pathname: init.pathname = std::move(value); break;
        case ParserState::Search: init.search = std::move(value); break;
        case ParserState::Hash: init.hash = std::move(value); break;
        default: break;
    }
}

// State machine over lenient tokens that splits a constructor string into URL components.
// component_start_ marks the first token of the component being read. Each change_state stores the
// input text from that token's start up to the current token under the state being left.
// increment_ is how far index_ moves after the current round, and rewind and change_state set it
// to 0 so the next round reads the new position.
class ConstructorStringParser {
public:
    explicit ConstructorStringParser(std::u32string_view input)
        : input_(input), tokens_(tokenize(input, TokenizePolicy::Lenient)) {}

    UrlPatternInit run() {
        while (index_ < tokens_.size()) {
            // Default advance of one token; step() may set it to 0.
            increment_ = 1;
            if (tokens_[index_].type == TokenType::End) {
                // Reaching End still in Init means no protocol ":" was found, so the pattern is
                // relative. Parsing restarts from the first token as a hash (leading "#"), a
                // search (leading "?"), or a pathname.
                if (state_ == ParserState::Init) {
                    rewind();
                    if (is_hash_prefix()) {
                        change_state(ParserState::Hash, 1);
                    } else if (is_search_prefix()) {
                        change_state(ParserState::Search, 1);
                    } else {
                        change_state(ParserState::Pathname, 0);
                    }
                    index_ += increment_;
                    continue;
                }
                if (state_ == ParserState::Authority) {
                    rewind_and_set_state(ParserState::Hostname);
                    index_ += increment_;
                    continue;
                }
                // Stores the last component; Done adds no implied empty fields.
                change_state(ParserState::Done, 0);
                break;
            }
            // Inside "{...}" no separator counts, so a "?" or "#" in braces stays part of the
            // current component.
            if (tokens_[index_].type == TokenType::Open) {
                ++group_depth_;
                index_ += increment_;
                continue;
            }
            // The Close token that ends the group goes on to step(); it is never a char, so it
            // changes no state.
            if (group_depth_ > 0) {
                if (tokens_[index_].type == TokenType::Close) {
                    --group_depth_;
                } else {
                    index_ += increment_;
                    continue;
                }
            }
            step();
            index_ += increment_;
        }
        // A pattern that names a host but no port gets port "", so compile() does not widen the
        // missing port to "*".
        if (result_.hostname && !result_.port) {
            result_.port = "";
        }
        return std::move(result_);
    }

private:
    // A view: the decoded input must outlive the parser, since component strings are sliced from
    // it by token index.
    std::u32string_view input_;
    std::vector<Token> tokens_;
    UrlPatternInit result_;
    // Token index where the current component starts.
    std::size_t component_start_ = 0;
    std::size_t index_ = 0;
    std::size_t increment_ = 1;
    int group_depth_ = 0;
    // Counts unescaped "[" minus "]", so the ":" characters inside an IPv6 literal are not taken
    // as the port separator.
    int ipv6_bracket_depth_ = 0;
    // Set at the protocol's ":" and then used to choose Authority without "//" and a default
    // pathname of "/".
    bool protocol_matches_special_scheme_ = false;
    ParserState state_ = ParserState::Init;

    void step() {
        switch (state_) {
            case ParserState::Init:
                // The first ":" character ends a protocol. Parsing rewinds so Protocol state scans
                // from the start again and stores the protocol when it reaches this ":".
                if (is_char(index_, U':')) {
                    rewind_and_set_state(ParserState::Protocol);
                }
                break;
            case ParserState::Protocol:
                if (is_char(index_, U':')) {
                    // Must run before change_state, which moves index_; make_component_string
                    // slices up to the current ":" token.
                    compute_protocol_matches_special_scheme();
                    ParserState next = ParserState::Pathname;
                    std::size_t skip = 1;
                    // "://" skips three tokens into Authority; a special scheme without "//"
                    // enters Authority after skipping only the ":"; anything else, such as
                    // "data:text", goes straight to Pathname.
                    if (is_char(index_ + 1, U'/') && is_char(index_ + 2, U'/')) {
                        next = ParserState::Authority;
                        skip = 3;
                    } else if (protocol_matches_special_scheme_) {
                        next = ParserState::Authority;
                    }
                    change_state(next, skip);
                }
                break;
            case ParserState::Authority:
                // The first "@" means the authority has userinfo, so it is scanned again from its
                // start as username. The first "/", "?" or "#" means it has none, so it is scanned
                // again as hostname.
                if (is_char(index_, U'@')) {
                    rewind_and_set_state(ParserState::Username);
                } else if (is_char(index_, U'/') || is_search_prefix() || is_hash_prefix()) {
                    rewind_and_set_state(ParserState::Hostname);
                }
                break;
            case ParserState::Username:
                // The username ends at ":" (a password follows) or at "@" (the hostname follows).
                if (is_char(index_, U':')) {
                    change_state(ParserState::Password, 1);
                } else if (is_char(index_, U'@')) {
                    change_state(ParserState::Hostname, 1);
                }
                break;
            case ParserState::Password:
                if (is_char(index_, U'@')) {
                    change_state(ParserState::Hostname, 1);
                }
                break;
            case ParserState::Hostname:
                // Brackets only adjust the depth and stay part of the hostname text.
                if (is_char(index_, U'[')) {
                    ++ipv6_bracket_depth_;
                } else if (is_char(index_, U']')) {
                    --ipv6_bracket_depth_;
                } else if (is_char(index_, U':') && ipv6_bracket_depth_ == 0) {
                    change_state(ParserState::Port, 1);
                } else if (is_char(index_, U'/')) {
                    change_state(ParserState::Pathname, 0);
                } else if (is_search_prefix()) {
                    change_state(ParserState::Search, 1);
                } else if (is_hash_prefix()) {
                    change_state(ParserState::Hash, 1);
                }
                break;
            case ParserState::Port:
                if (is_char(index_, U'/')) {
                    change_state(ParserState::Pathname, 0);
                } else if (is_search_prefix()) {
                    change_state(ParserState::Search, 1);
                } else if (is_hash_prefix()) {
                    change_state(ParserState::Hash, 1);
                }
                break;
            case ParserState::Pathname:
                if (is_search_prefix()) {
                    change_state(ParserState::Search, 1);
                } else if (is_hash_prefix()) {
                    change_state(ParserState::Hash, 1);
                }
                break;
            case ParserState::Search:
                if (is_hash_prefix()) {
                    change_state(ParserState::Hash, 1);
                }
                break;
            case ParserState::Hash:
            case ParserState::Done:
                break;
        }
    }

    // Indexes past the end read the End token, so lookahead such as is_char(index_ + 2) at the end
    // of the input is false.
    const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

    // "is a non-special pattern char"
    bool is_char(std::size_t i, char32_t value) const {
        // Only single code point Char, EscapedChar or InvalidChar tokens count; names, regexps,
        // modifiers and braces never do.
        const Token& t = safe_token(i);
        if (t.value.size() != 1 || t.value.front() != value) {
            return false;
        }
        return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
    }

    // A "?" can also be an OtherModifier token. It ends the pathname unless it follows a Name,
    // Regexp, Close or Asterisk, where it is a modifier: "/:id?" keeps it as a modifier, while
    // "/books?page=1" splits into pathname "/books" and search "page=1".
    bool is_search_prefix() const {
        if (is_char(index_, U'?')) {
            return true;
        }
        // index_ is within the tokens here, since run() only calls step() before End.
        if (tokens_[index_].value != U"?") {
            return false;
        }
        if (index_ == 0) {
            return true;
        }
        const TokenType previous = safe_token(index_ - 1).type;
        return previous != TokenType::Name && previous != TokenType::Regexp && previous != TokenType::Close &&
               previous != TokenType::Asterisk;
    }

    bool is_hash_prefix() const { return is_char(index_, U'#'); }

    // increment_ 0 so the next round reads the component's first token instead of the one after
    // it.
    void rewind() {
        index_ = component_start_;
        increment_ = 0;
    }

    void rewind_and_set_state(ParserState state) {
        rewind();
        state_ = state;
    }

    // Token indexes are code point positions in input_, so the slice is cut from the UTF-32 input
    // and then encoded as UTF-8.
    std::string make_component_string() const {
        const std::size_t start = safe_token(component_start_).index;
        const std::size_t end = tokens_[index_].index;
        return encode_utf8(input_.substr(start, end - start));
    }

    void change_state(ParserState new_state, std::size_t skip) {
        // Init, Authority and Done have no component of their own to store.
        if (state_ != ParserState::Init && state_ != ParserState::Authority && state_ != ParserState::Done) {
            set_component(result_, state_, make_component_string());
        }
        // Leaving Init sets nothing implied, and Done only stores.
        if (state_ != ParserState::Init && new_state != ParserState::Done) {
            const bool before_host = state_ == ParserState::Protocol || state_ == ParserState::Authority ||
                                     state_ == ParserState::Username || state_ == ParserState::Password;
            const bool up_to_port = before_host || state_ == ParserState::Hostname || state_ == ParserState::Port;
            // Jumping from protocol, authority or userinfo straight to a later component means
            // there is no host.
            if (before_host &&
                (new_state == ParserState::Port || new_state == ParserState::Pathname ||
                 new_state == ParserState::Search || new_state == ParserState::Hash) &&
                !result_.hostname) {
                result_.hostname = "";
            }
            if (up_to_port && (new_state == ParserState::Search || new_state == ParserState::Hash) &&
                !result_.pathname) {
                // One "/" for a special scheme, otherwise an empty path.
                result_.pathname.emplace(protocol_matches_special_scheme_ ? 1U : 0U, '/');
            }
            if ((up_to_port || state_ == ParserState::Pathname) && new_state == ParserState::Hash && !result_.search) {
                result_.search = "";
            }
        }
        // skip steps over separator tokens; the new component starts after them.
        state_ = new_state;
        index_ += skip;
        component_start_ = index_;
        increment_ = 0;
    }

    // Compiles the protocol text seen so far as a pattern, so a pattern such as "http{s}?" counts
    // as special. An invalid protocol pattern throws TypeError out of run().
    void compute_protocol_matches_special_scheme() {
        const Component protocol =
            compile_component(make_component_string(), encoder<canonicalize_protocol>, kDefaultOptions);
        protocol_matches_special_scheme_ = matches_special_scheme(protocol);
    }
};

// ---------------------------------------------------------------------------------------------------------------
// URLPatternInit processing

enum class InitType : std::uint8_t { Pattern, Url };

// In pattern mode, values taken from the base URL are escaped so they match literally: a base path
// "/a+b" becomes "/a\+b".
std::string process_base_url_string(std::string_view input, InitType type) {
    return type == InitType::Pattern ? escape_pattern_string(input) : std::string(input);
}

// For patterns, an escaped slash "\/" and a group opening "{/" also begin an absolute path; URL
// input only counts "/".
bool is_absolute_pathname(std::string_view input, InitType type) {
    if (input.empty()) {
        return false;
    }
    if (input[0] == '/') {
        return true;
    }
    // Past this point the type is Pattern and the input has at least two characters.
    if (type == InitType::Url || input.size() < 2) {
        return false;
    }
    return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Merges init with its base URL and, for URL input, canonicalizes each component. Pattern input
// keeps raw text, since compile_component canonicalizes fixed text during parsing.
UrlPatternInit process_init(const UrlPatternInit& init, InitType type) {
    UrlPatternInit result;
    // URL input starts with every component as "", so the matcher sees empty strings rather than
    // absent values. Pattern input leaves absent fields for compile() to widen to "*".
    if (type == InitType::Url) {
        for (auto* f : {&result.protocol, &result.username, &result.password, &result.hostname, &result.port,
                        &result.pathname, &result.search, &result.hash}) {
            *f = "";
        }
    }
    std::optional<url::Url> base;
    if (init.base_url) {
        auto parsed = url::Url::parse(*init.base_url);
        if (!parsed) {
            type_error("Invalid base URL");
        }
        base = std::move(*parsed);
        const bool has_protocol = init.protocol.has_value();
        const bool has_host = has_protocol || init.hostname.has_value();
        const bool has_port = has_host || init.port.has_value();
        const bool has_path = has_port || init.pathname.has_value();
        const bool has_search = has_path || init.search.has_value();
        const bool has_hash = has_search || init.hash.has_value();
        if (!has_protocol) {
            result.protocol = process_base_url_string(base->scheme(), type);
        }
        // Userinfo is inherited only for URL input, and only when no component up to the port and
        // no username is given.
        if (type != InitType::Pattern && !has_port && !init.username) {
            result.username = process_base_url_string(base->username_raw(), type);
        }
        if (type != InitType::Pattern && !has_port && !init.username && !init.password) {
            result.password = process_base_url_string(base->password_raw(), type);
        }
        if (!has_host) {
            result.hostname = process_base_url_string(base->host_raw().value_or(""), type);
        }
        if (!has_port) {
            const auto port = base->port_number();
            result.port = port ? std::to_string(*port) : std::string();
        }
        if (!has_path) {
            result.pathname = process_base_url_string(base->pathname(), type);
        }
        if (!has_search) {
            result.search = process_base_url_string(base->query_raw().value_or(""), type);
        }
        if (!has_hash) {
            result.hash = process_base_url_string(base->fragment_raw().value_or(""), type);
        }
    }
    const bool pattern = type == InitType::Pattern;
    if (init.protocol) {
        std::string_view v = *init.protocol;
        // "https:" and "https" give the same protocol.
        if (v.ends_with(':')) {
            v.remove_suffix(1);
        }
        result.protocol = pattern ? std::string(v) : canonicalize_protocol(v);
    }
    if (init.username) {
        result.username = pattern ? *init.username : canonicalize_userinfo(*init.username);
    }
    if (init.password) {
        result.password = pattern ? *init.password : canonicalize_userinfo(*init.password);
    }
    if (init.hostname) {
        result.hostname = pattern ? *init.hostname : canonicalize_hostname(*init.hostname);
    }
    // The effective protocol, after inheritance and override, decides how the port and the
    // pathname are canonicalized.
    const std::string protocol = result.protocol.value_or("");
    if (init.port) {
        result.port = pattern ? *init.port : canonicalize_port(*init.port, protocol);
    }
    if (init.pathname) {
        std::string pathname = *init.pathname;
        // A relative path is joined to the base path's directory: base "/a/b" with "c" gives
        // "/a/c". A base path without "/" leaves it unchanged.
        if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
            const std::string base_path = process_base_url_string(base->pathname(), type);
            const auto slash = base_path.rfind('/');
            if (slash != std::string::npos) {
                pathname = base_path.substr(0, slash + 1) + pathname;
            }
        }
        if (pattern) {
            result.pathname = std::move(pathname);
        } else if (protocol.empty() || is_special_scheme(protocol)) {
            result.pathname = canonicalize_pathname(pathname);
        } else {
            result.pathname = canonicalize_opaque_pathname(pathname);
        }
    }
    if (init.search) {
        std::string_view v = *init.search;
        // A leading "?" or "#" is dropped; only one is removed.
        if (v.starts_with('?')) {
            v.remove_prefix(1);
        }
        result.search = pattern ? std::string(v) : canonicalize_search(v);
    }
    if (init.hash) {
        std::string_view v = *init.hash;
        if (v.starts_with('#')) {
            v.remove_prefix(1);
        }
        result.hash = pattern ? std::string(v) : canonicalize_hash(v);
    }
    return result;
}

// Replaces invalid UTF-8 in each present string field, base_url included.
UrlPatternInit to_scalar_values(const UrlPatternInit& init) {
    UrlPatternInit out = init;
    for (auto* f : {&out.protocol, &out.username, &out.password, &out.hostname, &out.port, &out.pathname,
                    &out.search, &out.hash, &out.base_url}) {
        if (*f) {
            *f = to_scalar_values(**f);
        }
    }
    return out;
}

// "[", "{[" or "\[" at the start selects the IPv6 hostname canonicalizer.
bool hostname_pattern_is_ipv6(std::string_view input) {
    if (input.size() < 2) {
        return false;
    }
    return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

// Component order everywhere: protocol, username, password, hostname, port, pathname, search,
// hash.
constexpr std::size_t kComponents = 8;

// How test() on a URL record checks one component. A URL record's values are ASCII without line terminators, so
// "*" matches every value, a fixed text matches by equality and "text*" by a prefix comparison; anything else runs
// the component's matcher.
struct TestStep {
    enum class Kind : std::uint8_t { Any, Equal, Prefix, Match };
    // Any means the component needs no check at all.
    Kind kind = Kind::Any;
    std::string text;  // Equal, Prefix
};

}  // namespace

// Built once by compile() and never changed afterwards; copies of a UrlPattern share it through a
// pointer to const.
struct UrlPattern::Compiled {
    std::array<Component, kComponents> components;  // protocol, username, password, hostname, port, pathname,
                                                    // search, hash
    std::array<TestStep, kComponents> test_steps;  // test()'s check of each component
};

namespace {

// Processes the init as a pattern, widens missing components to "*", compiles all eight, and picks
// each component's TestStep. Any TypeError propagates to the caller.
std::shared_ptr<const UrlPattern::Compiled> compile(const UrlPatternInit& init, Options options) {
    UrlPatternInit processed = process_init(init, InitType::Pattern);
    for (auto* f : {&processed.protocol, &processed.username, &processed.password, &processed.hostname,
                    &processed.port, &processed.pathname, &processed.search, &processed.hash}) {
        // A missing component matches anything.
        if (!*f) {
            *f = "*";
        }
    }
    // Applies only when the protocol pattern is exactly a special scheme name. A port equal to its
    // default, such as "443" with "https", becomes "", because the URL parser leaves default ports
    // empty.
    if (is_special_scheme(*processed.protocol)) {
        const auto port = url::default_port(*processed.protocol);
        if (port && *processed.port == std::to_string(*port)) {
            processed.port = "";
        }
    }
    auto compiled = std::make_shared<UrlPattern::Compiled>();
    auto& c = compiled->components;
    c[0] = compile_component(*processed.protocol, encoder<canonicalize_protocol>, kDefaultOptions);
    c[1] = compile_component(*processed.username, encoder<canonicalize_userinfo>, kDefaultOptions);
    c[2] = compile_component(*processed.password, encoder<canonicalize_userinfo>, kDefaultOptions);
    c[3] = hostname_pattern_is_ipv6(*processed.hostname)
               ? compile_component(*processed.hostname, encoder<canonicalize_ipv6_hostname>, kHostnameOptions)
               : compile_component(*processed.hostname, encoder<canonicalize_hostname>, kHostnameOptions);
    // The port is canonicalized without the protocol, since the protocol here is a pattern.
    c[4] = compile_component(*processed.port, encoder<canonicalize_port_no_protocol>, kDefaultOptions);
    // Only pathname, search and hash honour ignore_case; protocol through port are compiled
    // case-sensitive.
    ComponentOptions compile_options = kDefaultOptions;
    compile_options.ignore_case = options.ignore_case;
    // Pathnames use "/" as both delimiter and prefix only when the protocol pattern can match a
    // special scheme; otherwise they use opaque path canonicalization with the default options.
    if (matches_special_scheme(c[0])) {
        ComponentOptions path_options = kPathnameOptions;
        path_options.ignore_case = options.ignore_case;
        c[5] = compile_component(*processed.pathname, encoder<canonicalize_pathname>, path_options);
    } else {
        c[5] = compile_component(*processed.pathname, encoder<canonicalize_opaque_pathname>, compile_options);
    }
    c[6] = compile_component(*processed.search, encoder<canonicalize_search>, compile_options);
    c[7] = compile_component(*processed.hash, encoder<canonicalize_hash>, compile_options);
    // Picks the cheapest check that agrees with the regexp: Any before Equal before Prefix. A bare
    // "*" also has an empty prefix, but Any wins.
    for (std::size_t i = 0; i < kComponents; ++i) {
        TestStep& step = compiled->test_steps[i];
        if (c[i].matches_any) {
            step.kind = TestStep::Kind::Any;
        } else if (c[i].literal) {
            step = {TestStep::Kind::Equal, *c[i].literal};
        } else if (c[i].prefix) {
            step = {TestStep::Kind::Prefix, *c[i].prefix};
        } else {
            step.kind = TestStep::Kind::Match;
        }
    }
    return compiled;
}

using Values = std::array<std::string_view, kComponents>;

// Matches every component; fills result when given. Error only when a match ran out of budget.
std::expected<bool, Error> match_all(const UrlPattern::Compiled& compiled, const Values& values,
                                     UrlPatternResult* result) {
    // Stays all null when no result is wanted.
    std::array<ComponentResult*, kComponents> out{};
    if (result != nullptr) {
        out = {&result->protocol, &result->username, &result->password, &result->hostname,
               &result->port,     &result->pathname, &result->search,   &result->hash};
    }
    // The cheap components first: a mismatch in protocol or hostname ends most tests early.
    static constexpr std::array<std::size_t, kComponents> kOrder{0, 3, 4, 1, 2, 5, 6, 7};
    // Reused for each component; match_component clears and fills it when asked.
    std::vector<std::optional<std::string>> groups;
    for (std::size_t i : kOrder) {
        const Component& c = compiled.components[i];
        const auto outcome = match_component(c, values[i], result != nullptr ? &groups : nullptr);
        if (outcome == detail::MatchOutcome::TooComplex) {
            return std::unexpected(Error{"URL pattern match is too complex"});
        }
        if (outcome == detail::MatchOutcome::NoMatch) {
            return false;
        }
        // groups[g] pairs with names[g]. After a mismatch the result may be partly filled, and
        // callers discard it.
        if (result != nullptr) {
            out[i]->input = std::string(values[i]);
            out[i]->groups.clear();
            for (std::size_t g = 0; g < c.names.size(); ++g) {
                out[i]->groups.emplace_back(c.names[g], std::move(groups[g]));
            }
        }
    }
    return true;
}

// The URL path serializer into a reused buffer.
std::string_view serialize_path(const url::Url& u, std::string& buffer) {
    // For an opaque path, pathname() is the path text itself.
    if (u.has_opaque_path()) {
        buffer = u.pathname();
        return buffer;
    }
    buffer.clear();
    // A "/" before each segment: segments {"a", ""} give "/a/", and no segments give "".
    for (const std::string& segment : u.path_segments()) {
        buffer += '/';
        buffer += segment;
    }
    return buffer;
}

// Byte equality of short strings without a call into the C library (the values compared are a few bytes long):
// whole words, the last one overlapping the one before.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    // memcpy reads an unaligned word without breaking aliasing rules.
    const auto word = [](const char* p, auto zero) {
        decltype(zero) w = zero;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    // Compares 8-byte words while more than 8 bytes remain, then the last 8 bytes, overlapping
    // earlier ones. For n = 13 that is bytes 0–7 and then 5–12.
    if (n >= 8) {
        for (; n > 8; a += 8, b += 8, n -= 8) {
            if (word(a, std::uint64_t{}) != word(b, std::uint64_t{})) {
                return false;
            }
        }
        return word(a + n - 8, std::uint64_t{}) == word(b + n - 8, std::uint64_t{});
    }
    // 4 to 7 bytes take two 4-byte words that may overlap: for n = 6, bytes 0–3 and 2–5.
    if (n >= 4) {
        return word(a, std::uint32_t{}) == word(b, std::uint32_t{}) &&
               word(a + n - 4, std::uint32_t{}) == word(b + n - 4, std::uint32_t{});
    }
    // Fewer than 4 bytes are compared one at a time; n = 0 is equal.
    for (; n > 0; ++a, ++b, --n) {
        if (*a != *b) {
            return false;
        }
    }
    return true;
}

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

bool starts_with(std::string_view value, std::string_view prefix) {
    return value.size() >= prefix.size() && same_bytes(value.data(), prefix.data(), prefix.size());
}

// Whether the serialization of a path (not an opaque one) starts with `text`, or is `text` when `whole`, without
// serializing it.
bool path_matches(const std::vector<std::string>& segments, std::string_view text, bool whole) {
    // Each segment must appear in text as "/" followed by the segment. For segments {"api", "v1"},
    // prefix text "/api/" uses "/api" on the first segment and "/" with zero bytes on the second,
    // so it matches.
    for (const std::string& segment : segments) {
        // Text used up with segments still left: a prefix has matched, but equality fails.
        if (text.empty()) {
            return !whole;
        }
        if (text.front() != '/') {
            return false;
        }
        text.remove_prefix(1);
        const std::size_t n = std::min(text.size(), segment.size());
        if (!same_bytes(text.data(), segment.data(), n)) {
            return false;
        }
        // A prefix may end partway through a segment ("/api/v" on "v1"); equality may not.
        if (whole && n < segment.size()) {
            return false;
        }
        text.remove_prefix(n);
    }
    // With every segment consumed, any leftover text means no match.
    return text.empty();
}

// test() on a URL record: the compiled checks in order, no allocation.
enum class Verdict : std::uint8_t { Match, NoMatch, TooComplex };

// Equal and Prefix compare bytes directly; any other kind runs the full matcher without groups.
// Callers skip Any steps.
Verdict check(const UrlPattern::Compiled& compiled, std::size_t component, std::string_view value) {
    const TestStep& step = compiled.test_steps[component];
    bool matched = false;
    if (step.kind == TestStep::Kind::Equal) {
        matched = same(value, step.text);
    } else if (step.kind == TestStep::Kind::Prefix) {
        matched = starts_with(value, step.text);
    } else {
        const auto outcome = match_component(compiled.components[component], value, nullptr);
        if (outcome == detail::MatchOutcome::TooComplex) {
            return Verdict::TooComplex;
        }
        matched = outcome == detail::MatchOutcome::Match;
    }
    return matched ? Verdict::Match : Verdict::NoMatch;
}

// An absent value reads as empty, so a URL without a host is matched as "".
std::string_view optional_view(const std::optional<std::string>& v) {
    return v ? std::string_view(*v) : std::string_view();
}

// test() on a URL record: the cheap and selective components first (a mismatch in protocol or hostname ends most
// tests early), each read in place; no allocation.
Verdict test_components(const UrlPattern::Compiled& compiled, const url::Url& u) {
    using Kind = TestStep::Kind;
    const auto& steps = compiled.test_steps;
    Verdict verdict = Verdict::Match;
    // Stores the verdict so TooComplex reaches the caller rather than turning into a plain
    // mismatch.
    const auto fails = [&](std::size_t component, std::string_view value) {
        verdict = check(compiled, component, value);
        return verdict != Verdict::Match;
    };
    if (steps[0].kind != Kind::Any && fails(0, u.scheme())) {
        return verdict;
    }
    if (steps[3].kind != Kind::Any && fails(3, optional_view(u.host_raw()))) {
        return verdict;
    }
    if (steps[4].kind != Kind::Any) {
        // The port is written in decimal into a stack buffer; no port gives an empty view.
        std::array<char, 8> digits{};
        std::string_view port;
        if (u.port_number()) {
            const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), *u.port_number()).ptr;
            port = std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
        }
        if (fails(4, port)) {
            return verdict;
        }
    }
    if (steps[1].kind != Kind::Any && fails(1, u.username_raw())) {
        return verdict;
    }
    if (steps[2].kind != Kind::Any && fails(2, u.password_raw())) {
        return verdict;
    }
    if (steps[5].kind != Kind::Any) {
        // Equal and Prefix on a hierarchical path compare against the segments directly. Opaque
        // paths and full matches serialize into the per-thread buffer.
        if ((steps[5].kind == Kind::Equal || steps[5].kind == Kind::Prefix) && !u.has_opaque_path()) {
            if (!path_matches(u.path_segments(), steps[5].text, steps[5].kind == Kind::Equal)) {
                return Verdict::NoMatch;
            }
        } else {
            // Keeps its capacity between calls, so test() does not allocate for each URL.
            thread_local std::string path_buffer;  // keeps its capacity: no allocation per test()
            if (fails(5, serialize_path(u, path_buffer))) {
                return verdict;
            }
        }
    }
    if (steps[6].kind != Kind::Any && fails(6, optional_view(u.query_raw()))) {
        return verdict;
    }
    if (steps[7].kind != Kind::Any && fails(7, optional_view(u.fragment_raw()))) {
        return verdict;
    }
    return Verdict::Match;
}

// Only running out of budget becomes an Error; a mismatch is false.
std::expected<bool, Error> test_url(const UrlPattern::Compiled& compiled, const url::Url& u) {
    const Verdict verdict = test_components(compiled, u);
    if (verdict == Verdict::TooComplex) {
        return std::unexpected(Error{"URL pattern match is too complex"});
    }
    return verdict == Verdict::Match;
}

// exec() on a URL record: every component through its matcher, with the groups.
std::expected<bool, Error> match_url(const UrlPattern::Compiled& compiled, const url::Url& u,
                                     UrlPatternResult& result) {
    // port and pathname are built as owned strings here because the Values views must stay valid
    // through match_all.
    const std::string port = u.port_number() ? std::to_string(*u.port_number()) : std::string();
    const std::string pathname = u.pathname();
    const Values values{u.scheme(),
                        u.username_raw(),
                        u.password_raw(),
                        optional_view(u.host_raw()),
                        port,
                        pathname,
                        optional_view(u.query_raw()),
                        optional_view(u.fragment_raw())};
    return match_all(compiled, values, &result);
}

using ExecResult = std::expected<std::optional<UrlPatternResult>, Error>;

// The inputs are copied into the result as given; on a mismatch an empty optional comes back.
ExecResult exec_url(const UrlPattern::Compiled& compiled, const url::Url& u, std::vector<MatchInput> inputs) {
    UrlPatternResult result;
    result.inputs = std::move(inputs);
    auto matched = match_url(compiled, u, result);
    if (!matched) {
        return std::unexpected(matched.error());
    }
    if (!*matched) {
        return std::optional<UrlPatternResult>();
    }
    return std::optional<UrlPatternResult>(std::move(result));
}

// Inputs are recorded with invalid UTF-8 replaced. An unparsable base URL or input is no match (an
// empty optional), not an error.
ExecResult exec_string(const UrlPattern::Compiled& compiled, std::string_view input,
                       std::optional<std::string_view> base_url) {
    std::vector<MatchInput> inputs{to_scalar_values(input)};
    std::optional<url::Url> base;
    if (base_url) {
        auto parsed = url::Url::parse(*base_url);
        if (!parsed) {
            return std::optional<UrlPatternResult>();
        }
        base = std::move(*parsed);
        inputs.emplace_back(to_scalar_values(*base_url));
    }
    auto parsed = url::Url::parse(input, base ? &*base : nullptr);
    if (!parsed) {
        return std::optional<UrlPatternResult>();
    }
    return exec_url(compiled, *parsed, std::move(inputs));
}

// A base URL may not come with an init input. Canonicalization failures during processing mean no
// match rather than an error.
ExecResult exec_init(const UrlPattern::Compiled& compiled, const UrlPatternInit& input,
                     std::optional<std::string_view> base_url) {
    if (base_url) {
        return std::unexpected(Error{"A base URL must not be given with a URLPatternInit input"});
    }
    const UrlPatternInit clean = to_scalar_values(input);
    UrlPatternInit applied;
    try {
        applied = process_init(clean, InitType::Url);
    } catch (const TypeError&) {
        return std::optional<UrlPatternResult>();
    }
    UrlPatternResult result;
    result.inputs.emplace_back(clean);
    // process_init in URL mode gives every field a value, so each one can be dereferenced.
    const Values values{*applied.protocol, *applied.username, *applied.password, *applied.hostname,
                        *applied.port,     *applied.pathname, *applied.search,   *applied.hash};
    auto matched = match_all(compiled, values, &result);
    if (!matched) {
        return std::unexpected(matched.error());
    }
    if (!*matched) {
        return std::optional<UrlPatternResult>();
    }
    return std::optional<UrlPatternResult>(std::move(result));
}

}  // namespace

// Exposes the constructor string parser on its own; a TypeError becomes the Error.
std::expected<UrlPatternInit, Error> parse_constructor_string(std::string_view text) {
    try {
        return ConstructorStringParser(decode_utf8(text)).run();
    } catch (const TypeError& e) {
        return std::unexpected(Error{e.message});
    }
}

std::expected<UrlPattern, Error> UrlPattern::create(std::string_view constructor_string,
                                                    std::optional<std::string_view> base_url, Options options) {
    try {
        UrlPatternInit init = ConstructorStringParser(decode_utf8(constructor_string)).run();
        // A pattern without a protocol is relative, so it needs a base URL: "/books/:id" alone is
        // rejected.
        if (!base_url && !init.protocol) {
            type_error("A relative pattern needs a base URL");
        }
        if (base_url) {
            init.base_url = to_scalar_values(*base_url);
        }
        return UrlPattern(compile(init, options));
    } catch (const TypeError& e) {
        return std::unexpected(Error{e.message});
    }
}

// Invalid UTF-8 in the init is replaced before compiling.
std::expected<UrlPattern, Error> UrlPattern::create(const UrlPatternInit& init, Options options) {
    try {
        return UrlPattern(compile(to_scalar_values(init), options));
    } catch (const TypeError& e) {
        return std::unexpected(Error{e.message});
    }
}

// Running out of budget is folded into false here.
bool UrlPattern::test(const url::Url& u) const {
    const auto matched = test_url(*compiled_, u);
    return matched && *matched;
}

std::expected<bool, Error> UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
    std::optional<url::Url> base;
    if (base_url) {
        auto parsed = url::Url::parse(*base_url);
        // An unparsable base URL or input means no match, not an error.
        if (!parsed) {
            return false;
        }
        base = std::move(*parsed);
    }
    const auto parsed = url::Url::parse(input, base ? &*base : nullptr);
    if (!parsed) {
        return false;
    }
    return test_url(*compiled_, *parsed);
}

std::expected<bool, Error> UrlPattern::test(const UrlPatternInit& input,
                                            std::optional<std::string_view> base_url) const {
    // Goes through exec(), so groups are built and then thrown away.
    auto result = exec(input, base_url);
    if (!result) {
        return std::unexpected(result.error());
    }
    return result->has_value();
}

// The record's serialized form is the single recorded input.
ExecResult UrlPattern::exec(const url::Url& u) const { return exec_url(*compiled_, u, {u.href()}); }

ExecResult UrlPattern::exec(std::string_view input, std::optional<std::string_view> base_url) const {
    return exec_string(*compiled_, input, base_url);
}

ExecResult UrlPattern::exec(const UrlPatternInit& input, std::optional<std::string_view> base_url) const {
    return exec_init(*compiled_, input, base_url);
}

// Each accessor returns the normalized pattern string made by generate_pattern_string.
const std::string& UrlPattern::protocol() const { return compiled_->components[0].pattern; }
const std::string& UrlPattern::username() const { return compiled_->components[1].pattern; }
const std::string& UrlPattern::password() const { return compiled_->components[2].pattern; }
const std::string& UrlPattern::hostname() const { return compiled_->components[3].pattern; }
const std::string& UrlPattern::port() const { return compiled_->components[4].pattern; }
const std::string& UrlPattern::pathname() const { return compiled_->components[5].pattern; }
const std::string& UrlPattern::search() const { return compiled_->components[6].pattern; }
const std::string& UrlPattern::hash() const { return compiled_->components[7].pattern; }

// True when any component has a custom regexp group.
bool UrlPattern::has_regexp_groups() const {
    return std::any_of(compiled_->components.begin(), compiled_->components.end(),
                       [](const Component& c) { return c.has_regexp_groups; });
}

}  // namespace urlpattern
