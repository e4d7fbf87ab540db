#include "base/urlpattern/regex.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace urlpattern::detail {
namespace {

constexpr std::uint32_t kInfinite = std::numeric_limits<std::uint32_t>::max();
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr std::size_t kMaxProgram = 1U << 16;  // instructions; bounds {n,m} expansion
constexpr int kMaxNesting = 256;               // groups and classes; bounds the parser's recursion
constexpr std::uint64_t kStepBudget = 1U << 22;  // VM steps per exec; a bound in place of a hang

enum Op : std::uint8_t {
    kChar,
    kAny,
    kClass,
    kSplit,  // try a, then b
    kJmp,
    kSave,
    kBegin,
    kEnd,
    kWordBoundary,
    kNotWordBoundary,
    kLook,  // a = instruction after the look-around, b = flags
    kLookEnd,
    kBackRef,
    kMark,   // register a = position
    kCheck,  // fail when position == register a (an empty iteration)
    kResetCaps,
    kMatch,
};

constexpr std::uint32_t kLookBehind = 1;
constexpr std::uint32_t kLookNegate = 2;

using Range = Regex::Range;
using Set = std::vector<Range>;

struct SyntaxError {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw SyntaxError{std::move(message)}; }

Set normalized(Set s) {
    std::sort(s.begin(), s.end(), [](const Range& x, const Range& y) { return x.lo < y.lo; });
    Set out;
    for (const Range& r : s) {
        if (!out.empty() && r.lo <= out.back().hi + 1) {
            out.back().hi = std::max(out.back().hi, r.hi);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

Set complement(const Set& s) {
    Set out;
    char32_t next = 0;
    for (const Range& r : s) {
        if (r.lo > next) {
            out.push_back({next, r.lo - 1});
        }
        next = r.hi + 1;
    }
    if (next <= kMaxCodePoint) {
        out.push_back({next, kMaxCodePoint});
    }
    return out;
}

Set unite(Set a, const Set& b) {
    a.insert(a.end(), b.begin(), b.end());
    return normalized(std::move(a));
}

Set intersect(const Set& a, const Set& b) { return complement(unite(complement(a), complement(b))); }
Set subtract(const Set& a, const Set& b) { return intersect(a, complement(b)); }

char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c + ('a' - 'A');
    }
    if (c == 0x17F) {
        return 's';
    }
    if (c == 0x212A) {
        return 'k';
    }
    return c;
}

bool contains(const Set& s, char32_t c) {
    auto it = std::upper_bound(s.begin(), s.end(), c, [](char32_t v, const Range& r) { return v < r.lo; });
    return it != s.begin() && std::prev(it)->hi >= c;
}

// Adds every code point whose folding equals the folding of a member.
Set case_closed(const Set& s) {
    Set out = s;
    auto intersects = [&](char32_t lo, char32_t hi) {
        for (const Range& r : s) {
            if (r.lo <= hi && r.hi >= lo) {
                return true;
            }
        }
        return false;
    };
    for (const Range& r : s) {
        const char32_t lo = std::max<char32_t>(r.lo, 'A');
        const char32_t hi = std::min<char32_t>(r.hi, 'Z');
        if (lo <= hi) {
            out.push_back({lo + 32, hi + 32});
        }
        const char32_t lo2 = std::max<char32_t>(r.lo, 'a');
        const char32_t hi2 = std::min<char32_t>(r.hi, 'z');
        if (lo2 <= hi2) {
            out.push_back({lo2 - 32, hi2 - 32});
        }
    }
    if (intersects('s', 's') || intersects('S', 'S') || intersects(0x17F, 0x17F)) {
        out.insert(out.end(), {{'s', 's'}, {'S', 'S'}, {0x17F, 0x17F}});
    }
    if (intersects('k', 'k') || intersects('K', 'K') || intersects(0x212A, 0x212A)) {
        out.insert(out.end(), {{'k', 'k'}, {'K', 'K'}, {0x212A, 0x212A}});
    }
    return normalized(std::move(out));
}

Set digit_set() { return {{'0', '9'}}; }
Set word_set() { return normalized({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}); }
Set space_set() {
    return normalized({{0x09, 0x0D},
                       {0x20, 0x20},
                       {0xA0, 0xA0},
                       {0x1680, 0x1680},
                       {0x2000, 0x200A},
                       {0x2028, 0x2029},
                       {0x202F, 0x202F},
                       {0x205F, 0x205F},
                       {0x3000, 0x3000},
                       {0xFEFF, 0xFEFF}});
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool is_syntax_char(char32_t c) {
    switch (c) {
        case '^': case '$': case '\\': case '.': case '*': case '+': case '?':
        case '(': case ')': case '[': case ']': case '{': case '}': case '|':
            return true;
        default:
            return false;
    }
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::uint32_t hex_value(char32_t c) {
    if (c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Node {
    enum class Kind : std::uint8_t { Empty, Char, Any, Class, Seq, Alt, Group, Repeat, Assert, Look, BackRef };
    Kind kind = Kind::Empty;
    std::uint8_t assert_op = 0;
    bool capture = false;
    bool greedy = true;
    std::uint32_t flags = 0;
    std::uint32_t value = 0;  // code point, class index, group number
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::uint32_t first_group = 0;  // groups inside a repeated atom: [first_group, end_group)
    std::uint32_t end_group = 0;
    std::vector<Node> kids{};
};

class Parser {
public:
    Parser(std::u32string_view pattern, bool ignore_case, std::vector<Set>& classes)
        : p_(pattern), ignore_case_(ignore_case), classes_(classes) {}

    Node parse() {
        total_groups_ = count_groups();
        Node n = disjunction();
        if (i_ < p_.size()) {
            fail(p_[i_] == ')' ? "unmatched ')'" : "unexpected character");
        }
        return n;
    }
    std::uint32_t groups() const { return next_group_; }

private:
    std::u32string_view p_;
    std::size_t i_ = 0;
    bool ignore_case_;
    std::vector<Set>& classes_;
    std::uint32_t total_groups_ = 0;
    std::uint32_t next_group_ = 0;
    int depth_ = 0;

    bool at_end() const { return i_ >= p_.size(); }
    char32_t peek(std::size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : 0; }
    bool has(std::size_t ahead) const { return i_ + ahead < p_.size(); }
    bool eat(char32_t c) {
        if (!at_end() && p_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool at(std::u32string_view s) const { return p_.substr(i_).starts_with(s); }

    std::uint32_t count_groups() const {
        std::uint32_t n = 0;
        int class_depth = 0;
        for (std::size_t k = 0; k < p_.size(); ++k) {
            const char32_t c = p_[k];
            if (c == '\\') {
                ++k;
            } else if (c == '[') {
                ++class_depth;
            } else if (c == ']' && class_depth > 0) {
                --class_depth;
            } else if (c == '(' && class_depth == 0 && (k + 1 >= p_.size() || p_[k + 1] != '?')) {
                ++n;
            }
        }
        return n;
    }

    struct Nest {
        explicit Nest(int& d) : depth(d) {
            if (++depth > kMaxNesting) {
                fail("nested too deeply");
            }
        }
        ~Nest() { --depth; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        int& depth;
    };

    Node disjunction() {
        Nest nest(depth_);
        Node alt{.kind = Node::Kind::Alt};
        alt.kids.push_back(alternative());
        while (eat('|')) {
            alt.kids.push_back(alternative());
        }
        if (alt.kids.size() == 1) {
            return std::move(alt.kids.front());
        }
        return alt;
    }

    Node alternative() {
        Node seq{.kind = Node::Kind::Seq};
        while (!at_end() && peek() != '|' && peek() != ')') {
            seq.kids.push_back(term());
        }
        return seq;
    }

    static bool is_quantifier_start(char32_t c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

    Node assertion(std::uint8_t op) {
        if (!at_end() && is_quantifier_start(peek())) {
            fail("nothing to repeat");
        }
        return Node{.kind = Node::Kind::Assert, .assert_op = op};
    }

    Node term() {
        const char32_t c = peek();
        if (c == '^') {
            ++i_;
            return assertion(kBegin);
        }
        if (c == '$') {
            ++i_;
            return assertion(kEnd);
        }
        if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
            i_ += 2;
            return assertion(p_[i_ - 1] == 'b' ? kWordBoundary : kNotWordBoundary);
        }
        if (at(U"(?=") || at(U"(?!") || at(U"(?<=") || at(U"(?<!")) {
            const bool behind = peek(2) == '<';
            const bool negate = peek(behind ? 3 : 2) == '!';
            i_ += behind ? 4 : 3;
            Node look{.kind = Node::Kind::Look, .flags = (behind ? kLookBehind : 0U) | (negate ? kLookNegate : 0U)};
            look.kids.push_back(disjunction());
            if (!eat(')')) {
                fail("unterminated group");
            }
            if (!at_end() && is_quantifier_start(peek())) {
                fail("nothing to repeat");
            }
            return look;
        }
        const std::uint32_t groups_before = next_group_;
        Node a = atom();
        if (at_end() || !is_quantifier_start(peek())) {
            return a;
        }
        std::uint32_t min = 0;
        std::uint32_t max = kInfinite;
        const char32_t q = p_[i_++];
        if (q == '+') {
            min = 1;
        } else if (q == '?') {
            max = 1;
        } else if (q == '{') {
            if (peek() < '0' || peek() > '9') {
                fail("incomplete quantifier");
            }
            min = number();
            max = min;
            if (eat(',')) {
                max = (peek() >= '0' && peek() <= '9') ? number() : kInfinite;
            }
            if (!eat('}')) {
                fail("incomplete quantifier");
            }
            if (min > max) {
                fail("numbers out of order in {} quantifier");
            }
        }
        const bool greedy = !eat('?');
        Node rep{.kind = Node::Kind::Repeat,
                 .greedy = greedy,
                 .min = min,
                 .max = max,
                 .first_group = groups_before + 1,
                 .end_group = next_group_ + 1};
        rep.kids.push_back(std::move(a));
        return rep;
    }

    std::uint32_t number() {
        std::uint64_t v = 0;
        while (peek() >= '0' && peek() <= '9') {
            v = std::min<std::uint64_t>(v * 10 + (p_[i_++] - '0'), kInfinite - 1);
        }
        return static_cast<std::uint32_t>(v);
    }

    Node char_node(char32_t c) { return Node{.kind = Node::Kind::Char, .value = ignore_case_ ? fold(c) : c}; }

    Node class_node(Set s) {
        classes_.push_back(std::move(s));
        return Node{.kind = Node::Kind::Class, .value = static_cast<std::uint32_t>(classes_.size() - 1)};
    }

    Node atom() {
        const char32_t c = p_[i_];
        switch (c) {
            case '.':
                ++i_;
                return Node{.kind = Node::Kind::Any};
            case '(': {
                ++i_;
                Node group{.kind = Node::Kind::Group};
                if (eat('?')) {
                    if (eat(':')) {
                        group.capture = false;
                    } else if (peek() == '<') {
                        fail("named groups are not supported");
                    } else {
                        fail("invalid group");
                    }
                } else {
                    group.capture = true;
                    group.value = ++next_group_;
                }
                group.kids.push_back(disjunction());
                if (!eat(')')) {
                    fail("unterminated group");
                }
                return group;
            }
            case '[':
                ++i_;
                return class_node(character_class());
            case '\\':
                ++i_;
                return atom_escape();
            case '*':
            case '+':
            case '?':
            case '{':
                fail("nothing to repeat");
            case '}':
            case ']':
                fail("lone quantifier brackets");
            default:
                ++i_;
                return char_node(c);
        }
    }

    Node atom_escape() {
        if (at_end()) {
            fail("\\ at end of pattern");
        }
        const char32_t e = peek();
        if (auto set = class_escape()) {
            return class_node(std::move(*set));
        }
        if (e == 'k') {
            fail("named backreferences are not supported");
        }
        if (e >= '1' && e <= '9') {
            const std::uint32_t n = number();
            if (n > total_groups_) {
                fail("invalid escape");
            }
            return Node{.kind = Node::Kind::BackRef, .value = n};
        }
        return char_node(character_escape());
    }

    // \d \D \s \S \w \W; \p and \P are refused. Consumes the escape letter when it is one of these.
    std::optional<Set> class_escape() {
        const char32_t e = peek();
        Set s;
        switch (e) {
            case 'd': case 'D': s = digit_set(); break;
            case 's': case 'S': s = space_set(); break;
            case 'w': case 'W':
                s = word_set();
                if (ignore_case_) {
                    s = unite(s, {{0x17F, 0x17F}, {0x212A, 0x212A}});
                }
                break;
            case 'p': case 'P':
                fail("property escapes are not supported");
            default:
                return std::nullopt;
        }
        ++i_;
        if (e == 'D' || e == 'S' || e == 'W') {
            s = complement(s);
        }
        return s;
    }

    // The escape after "\" (not yet consumed) that stands for one code point.
    char32_t character_escape() {
        if (at_end()) {
            fail("\\ at end of pattern");
        }
        const char32_t e = p_[i_++];
        switch (e) {
            case 'f': return 0x0C;
            case 'n': return 0x0A;
            case 'r': return 0x0D;
            case 't': return 0x09;
            case 'v': return 0x0B;
            case 'c':
                if (is_ascii_letter(peek())) {
                    return p_[i_++] % 32;
                }
                fail("invalid unicode escape");
            case '0':
                if (peek() >= '0' && peek() <= '9') {
                    fail("invalid decimal escape");
                }
                return 0;
            case 'x':
                if (is_hex(peek()) && is_hex(peek(1))) {
                    const char32_t v = hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1]);
                    i_ += 2;
                    return v;
                }
                fail("invalid escape");
            case 'u':
                return unicode_escape();
            default:
                if (is_syntax_char(e) || e == '/') {
                    return e;
                }
                fail("invalid escape");
        }
    }

    bool hex4(std::size_t at_index, char32_t& out) const {
        if (at_index + 4 > p_.size()) {
            return false;
        }
        char32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (!is_hex(p_[at_index + k])) {
                return false;
            }
            v = v * 16 + hex_value(p_[at_index + k]);
        }
        out = v;
        return true;
    }

    char32_t unicode_escape() {
        if (eat('{')) {
            std::uint64_t v = 0;
            std::size_t digits = 0;
            while (is_hex(peek())) {
                v = v * 16 + hex_value(p_[i_++]);
                if (v > kMaxCodePoint) {
                    fail("invalid unicode escape");
                }
                ++digits;
            }
            if (digits == 0 || !eat('}')) {
                fail("invalid unicode escape");
            }
            return static_cast<char32_t>(v);
        }
        char32_t lead = 0;
        if (!hex4(i_, lead)) {
            fail("invalid unicode escape");
        }
        i_ += 4;
        char32_t trail = 0;
        if (lead >= 0xD800 && lead <= 0xDBFF && peek() == '\\' && peek(1) == 'u' && hex4(i_ + 2, trail) &&
            trail >= 0xDC00 && trail <= 0xDFFF) {
            i_ += 6;
            return 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
        }
        return lead;
    }

    // "v"-mode class after "[".
    Set character_class() {
        Nest nest(depth_);
        const bool negate = eat('^');
        Set s = class_contents();
        if (!eat(']')) {
            fail("unterminated character class");
        }
        if (ignore_case_) {
            s = case_closed(s);
        }
        return negate ? complement(s) : s;
    }

    struct Element {
        Set set;
        bool operand;  // false for a range, which may only appear in a union
    };

    Set class_contents() {
        if (peek() == ']') {
            return {};
        }
        Element first = class_element();
        if (at(U"&&") || at(U"--")) {
            const bool intersection = at(U"&&");
            if (!first.operand) {
                fail("invalid set operation in character class");
            }
            Set s = std::move(first.set);
            while (at(intersection ? U"&&" : U"--")) {
                i_ += 2;
                if (intersection && peek() == '&') {
                    fail("invalid character in character class");
                }
                Element rhs = class_element();
                if (!rhs.operand) {
                    fail("invalid set operation in character class");
                }
                s = intersection ? intersect(s, rhs.set) : subtract(s, rhs.set);
            }
            if (peek() != ']') {
                fail("invalid set operation in character class");
            }
            return s;
        }
        Set s = std::move(first.set);
        while (!at_end() && peek() != ']') {
            if (at(U"&&") || at(U"--")) {
                fail("invalid set operation in character class");
            }
            const Set element = class_element().set;
            s.insert(s.end(), element.begin(), element.end());
        }
        return normalized(std::move(s));
    }

    Element class_element() {
        if (at_end()) {
            fail("unterminated character class");
        }
        if (peek() == '[') {
            ++i_;
            return {character_class(), true};
        }
        if (peek() == '\\') {
            ++i_;
            if (peek() == 'q') {
                fail("strings in character classes are not supported");
            }
            if (auto set = class_escape()) {
                return {std::move(*set), true};
            }
            --i_;
        }
        const char32_t lo = class_set_character();
        if (peek() == '-' && peek(1) != '-') {
            ++i_;
            if (peek() == '[' || (peek() == '\\' && std::u32string_view(U"dDsSwWpPq").find(peek(1)) !=
                                                           std::u32string_view::npos)) {
                fail("invalid character class range");
            }
            const char32_t hi = class_set_character();
            if (hi < lo) {
                fail("range out of order in character class");
            }
            return {{{lo, hi}}, false};
        }
        return {{{lo, lo}}, true};
    }

    char32_t class_set_character() {
        if (at_end()) {
            fail("unterminated character class");
        }
        const char32_t c = p_[i_];
        if (c == '\\') {
            ++i_;
            if (at_end()) {
                fail("\\ at end of pattern");
            }
            const char32_t e = peek();
            if (e == 'b') {
                ++i_;
                return 0x08;
            }
            if (std::u32string_view(U"&-!#%,:;<=>@`~").find(e) != std::u32string_view::npos) {
                ++i_;
                return e;
            }
            return character_escape();
        }
        if (std::u32string_view(U"()[]{}/-\\|").find(c) != std::u32string_view::npos) {
            fail("invalid character in character class");
        }
        if (std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(c) != std::u32string_view::npos && peek(1) == c) {
            fail("invalid set operation in character class");
        }
        ++i_;
        return c;
    }
};

}  // namespace

class Compiler {
public:
    explicit Compiler(Regex& re) : re_(re) {}

    void compile(const Node& root) {
        emit(root, false);
        push({.op = kMatch});
    }

private:
    Regex& re_;

    std::size_t push(Regex::Inst inst) {
        if (re_.program_.size() >= kMaxProgram) {
            fail("regular expression too large");
        }
        re_.program_.push_back(inst);
        return re_.program_.size() - 1;
    }
    std::uint32_t here() const { return static_cast<std::uint32_t>(re_.program_.size()); }

    void emit(const Node& n, bool back) {
        switch (n.kind) {
            case Node::Kind::Empty:
                return;
            case Node::Kind::Char:
                push({.op = kChar, .backward = back, .a = n.value});
                return;
            case Node::Kind::Any:
                push({.op = kAny, .backward = back});
                return;
            case Node::Kind::Class:
                push({.op = kClass, .backward = back, .a = n.value});
                return;
            case Node::Kind::Seq:
                if (back) {
                    for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) {
                        emit(*it, back);
                    }
                } else {
                    for (const Node& k : n.kids) {
                        emit(k, back);
                    }
                }
                return;
            case Node::Kind::Alt: {
                std::vector<std::size_t> jumps;
                for (std::size_t k = 0; k < n.kids.size(); ++k) {
                    if (k + 1 < n.kids.size()) {
                        const std::size_t split = push({.op = kSplit});
                        re_.program_[split].a = here();
                        emit(n.kids[k], back);
                        jumps.push_back(push({.op = kJmp}));
                        re_.program_[split].b = here();
                    } else {
                        emit(n.kids[k], back);
                    }
                }
                for (std::size_t j : jumps) {
                    re_.program_[j].a = here();
                }
                return;
            }
            case Node::Kind::Group:
                if (!n.capture) {
                    emit(n.kids.front(), back);
                    return;
                }
                push({.op = kSave, .a = 2 * n.value + (back ? 1U : 0U)});
                emit(n.kids.front(), back);
                push({.op = kSave, .a = 2 * n.value + (back ? 0U : 1U)});
                return;
            case Node::Kind::Repeat:
                emit_repeat(n, back);
                return;
            case Node::Kind::Assert:
                push({.op = n.assert_op});
                return;
            case Node::Kind::Look: {
                const std::size_t look = push({.op = kLook, .b = n.flags});
                emit(n.kids.front(), (n.flags & kLookBehind) != 0);
                push({.op = kLookEnd});
                re_.program_[look].a = here();
                return;
            }
            case Node::Kind::BackRef:
                push({.op = kBackRef, .backward = back, .a = n.value});
                return;
        }
    }

    void reset_caps(const Node& n) {
        if (n.end_group > n.first_group) {
            push({.op = kResetCaps, .a = 2 * n.first_group, .b = 2 * n.end_group});
        }
    }

    void emit_repeat(const Node& n, bool back) {
        const Node& body = n.kids.front();
        for (std::uint32_t k = 0; k < n.min; ++k) {
            reset_caps(n);
            emit(body, back);
        }
        if (n.max == n.min) {
            return;
        }
        const auto reg = static_cast<std::uint32_t>(re_.registers_++);
        auto optional_iteration = [&] {
            push({.op = kMark, .a = reg});
            reset_caps(n);
            emit(body, back);
            push({.op = kCheck, .a = reg});
        };
        if (n.max == kInfinite) {
            const std::uint32_t loop = here();
            const std::size_t split = push({.op = kSplit});
            const std::uint32_t body_start = here();
            optional_iteration();
            push({.op = kJmp, .a = loop});
            set_split(split, body_start, here(), n.greedy);
            return;
        }
        std::vector<std::pair<std::size_t, std::uint32_t>> splits;
        for (std::uint32_t k = n.min; k < n.max; ++k) {
            const std::size_t split = push({.op = kSplit});
            splits.emplace_back(split, here());
            optional_iteration();
        }
        for (auto [split, body_start] : splits) {
            set_split(split, body_start, here(), n.greedy);
        }
    }

    void set_split(std::size_t split, std::uint32_t body, std::uint32_t exit, bool greedy) {
        re_.program_[split].a = greedy ? body : exit;
        re_.program_[split].b = greedy ? exit : body;
    }
};

class Vm {
public:
    Vm(const Regex& re, std::u32string_view in) : re_(re), in_(in) {
        slots_.assign(2 * (re.groups_ + 1) + re.registers_, -1);
    }

    MatchOutcome exec(Regex::Captures* captures) {
        const std::int64_t last_start = re_.anchored_ ? 0 : static_cast<std::int64_t>(in_.size());
        for (std::int64_t start = 0; start <= last_start; ++start) {
            std::fill(slots_.begin(), slots_.end(), -1);
            stack_.clear();
            std::int64_t end = 0;
            if (run(0, start, 0, end)) {
                if (captures != nullptr) {
                    captures->slots.assign(slots_.begin(), slots_.begin() + 2 * static_cast<std::ptrdiff_t>(re_.groups_ + 1));
                    captures->slots[0] = start;
                    captures->slots[1] = end;
                }
                return MatchOutcome::Match;
            }
            if (too_complex_) {
                return MatchOutcome::TooComplex;
            }
        }
        return MatchOutcome::NoMatch;
    }

private:
    struct Frame {
        std::int64_t a;  // instruction (branch) or slot (undo)
        std::int64_t b;  // position (branch) or old value (undo)
        bool undo;
    };

    const Regex& re_;
    std::u32string_view in_;
    std::vector<std::int64_t> slots_;
    std::vector<Frame> stack_;
    std::uint64_t steps_ = 0;
    bool too_complex_ = false;

    std::size_t register_slot(std::uint32_t r) const { return 2 * (re_.groups_ + 1) + r; }

    void set_slot(std::size_t slot, std::int64_t value) {
        stack_.push_back({static_cast<std::int64_t>(slot), slots_[slot], true});
        slots_[slot] = value;
    }

    bool is_word(std::int64_t pos) const {
        if (pos < 0 || pos >= static_cast<std::int64_t>(in_.size())) {
            return false;
        }
        const char32_t c = in_[static_cast<std::size_t>(pos)];
        if (re_.ignore_case_ && (c == 0x17F || c == 0x212A)) {
            return true;
        }
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }

    // Reads the code point the instruction consumes, moving pos; false at the edge of the input.
    bool take(const Regex::Inst& inst, std::int64_t& pos, char32_t& c) const {
        if (inst.backward) {
            if (pos <= 0) {
                return false;
            }
            c = in_[static_cast<std::size_t>(--pos)];
            return true;
        }
        if (pos >= static_cast<std::int64_t>(in_.size())) {
            return false;
        }
        c = in_[static_cast<std::size_t>(pos++)];
        return true;
    }

    bool back_reference(const Regex::Inst& inst, std::int64_t& pos) const {
        const std::int64_t s = slots_[2 * inst.a];
        const std::int64_t e = slots_[2 * inst.a + 1];
        if (s < 0 || e < 0) {
            return true;
        }
        const std::int64_t len = e - s;
        const std::int64_t from = inst.backward ? pos - len : pos;
        if (from < 0 || from + len > static_cast<std::int64_t>(in_.size())) {
            return false;
        }
        for (std::int64_t k = 0; k < len; ++k) {
            char32_t x = in_[static_cast<std::size_t>(s + k)];
            char32_t y = in_[static_cast<std::size_t>(from + k)];
            if (re_.ignore_case_) {
                x = fold(x);
                y = fold(y);
            }
            if (x != y) {
                return false;
            }
        }
        pos = inst.backward ? from : from + len;
        return true;
    }

    // Runs from pc; true on kMatch or kLookEnd. Backtracking never pops below base.
    bool run(std::uint32_t pc, std::int64_t pos, std::size_t base, std::int64_t& end) {
        const auto& prog = re_.program_;
        const auto n = static_cast<std::int64_t>(in_.size());
        for (;;) {
            if (++steps_ > kStepBudget) {
                too_complex_ = true;
                return false;
            }
            const Regex::Inst& inst = prog[pc];
            bool ok = true;
            switch (inst.op) {
                case kChar: {
                    char32_t c = 0;
                    ok = take(inst, pos, c) && (re_.ignore_case_ ? fold(c) : c) == inst.a;
                    ++pc;
                    break;
                }
                case kAny: {
                    char32_t c = 0;
                    ok = take(inst, pos, c) && !is_line_terminator(c);
                    ++pc;
                    break;
                }
                case kClass: {
                    char32_t c = 0;
                    ok = take(inst, pos, c) && contains(re_.classes_[inst.a], c);
                    ++pc;
                    break;
                }
                case kSplit:
                    stack_.push_back({inst.b, pos, false});
                    pc = inst.a;
                    break;
                case kJmp:
                    pc = inst.a;
                    break;
                case kSave:
                    set_slot(inst.a, pos);
                    ++pc;
                    break;
                case kBegin:
                    ok = pos == 0;
                    ++pc;
                    break;
                case kEnd:
                    ok = pos == n;
                    ++pc;
                    break;
                case kWordBoundary:
                case kNotWordBoundary:
                    ok = (is_word(pos - 1) != is_word(pos)) == (inst.op == kWordBoundary);
                    ++pc;
                    break;
                case kLook: {
                    const std::size_t mark = stack_.size();
                    std::int64_t ignored = 0;
                    const bool matched = run(pc + 1, pos, mark, ignored);
                    if (too_complex_) {
                        return false;
                    }
                    if ((inst.b & kLookNegate) != 0) {
                        if (matched) {
                            unwind(mark);
                        }
                        ok = !matched;
                    } else if (matched) {
                        // The look-around is atomic: drop its branches, keep its capture undo records.
                        auto keep = std::remove_if(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end(),
                                                   [](const Frame& f) { return !f.undo; });
                        stack_.erase(keep, stack_.end());
                    } else {
                        ok = false;
                    }
                    pc = inst.a;
                    break;
                }
                case kLookEnd:
                    end = pos;
                    return true;
                case kBackRef:
                    ok = back_reference(inst, pos);
                    ++pc;
                    break;
                case kMark:
                    set_slot(register_slot(inst.a), pos);
                    ++pc;
                    break;
                case kCheck:
                    ok = pos != slots_[register_slot(inst.a)];
                    ++pc;
                    break;
                case kResetCaps:
                    for (std::uint32_t s = inst.a; s < inst.b; ++s) {
                        if (slots_[s] != -1) {
                            set_slot(s, -1);
                        }
                    }
                    ++pc;
                    break;
                case kMatch:
                    end = pos;
                    return true;
                default:
                    ok = false;
                    break;
            }
            if (ok) {
                continue;
            }
            // Backtrack: undo records restore slots, the newest branch resumes.
            for (;;) {
                if (stack_.size() <= base) {
                    return false;
                }
                const Frame f = stack_.back();
                stack_.pop_back();
                if (f.undo) {
                    slots_[static_cast<std::size_t>(f.a)] = f.b;
                    continue;
                }
                pc = static_cast<std::uint32_t>(f.a);
                pos = f.b;
                break;
            }
        }
    }

    void unwind(std::size_t mark) {
        while (stack_.size() > mark) {
            const Frame f = stack_.back();
            stack_.pop_back();
            if (f.undo) {
                slots_[static_cast<std::size_t>(f.a)] = f.b;
            }
        }
    }
};

std::expected<Regex, std::string> Regex::compile(std::u32string_view pattern, CaseMode mode) {
    Regex re;
    re.ignore_case_ = mode == CaseMode::Insensitive;
    try {
        Parser parser(pattern, re.ignore_case_, re.classes_);
        const Node root = parser.parse();
        re.groups_ = parser.groups();
        re.anchored_ = root.kind == Node::Kind::Seq && !root.kids.empty() &&
                       root.kids.front().kind == Node::Kind::Assert && root.kids.front().assert_op == kBegin;
        Compiler(re).compile(root);
    } catch (const SyntaxError& e) {
        return std::unexpected("Invalid regular expression: " + e.message);
    }
    return re;
}

MatchOutcome Regex::exec(std::u32string_view input, Captures* captures) const {
    Vm vm(*this, input);
    return vm.exec(captures);
}

}  // namespace urlpattern::detail
