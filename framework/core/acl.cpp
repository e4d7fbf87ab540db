/*
 * Decides which page commands a caller may run. Glob patterns over window and webview labels are
 * checked at compile time for escapes and bracket classes, then matched over UTF-8 code points,
 * greedily with a single backtrack point. Remote address patterns are compiled into shared URL
 * patterns, with search, hash and a bare pathname widened to "*". find_grants first refuses a
 * command outright when any deny rule's origin matches the caller. Otherwise it collects every
 * allow rule whose labels and origin both match into a small inline buffer. scope_of then joins
 * the scope lists of those rules with the manifest's global ones.
 */
#include "quarn/acl.h"

#include "base/urlpattern/urlpattern.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quarn {
namespace {

// One character of a label or pattern: a UTF-8 sequence decoded to its code point. A byte that does not start a
// well-formed sequence stands for itself, so any label can be matched.
struct Decoded {
    // The decoded value. For a byte that starts no valid sequence, this is the byte itself.
    char32_t code_point;
    // How many bytes were consumed: 1 to 4, never 0, so loops over text always advance.
    std::size_t length;
};

[[nodiscard]] Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Example: the bytes C3 A9 take the two-byte branch. 0xC3 & 0x1F is 3, and (3 << 6) | (0xA9 &
    // 0x3F) gives 0xE9 with length 2.
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return {lead, 1};
    }
    // A sequence cut off by the end of the text falls back to the lead byte alone.
    if (at + length > text.size()) return {lead, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        // A byte that is not a continuation byte also falls back to the lead byte, and the next
        // call starts again at the following byte.
        if ((next & 0xC0) != 0x80) return {lead, 1};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// A bracket class starting at `at` (the "["): whether it is well formed, where it ends (one past "]"), and whether
// it admits `c` (when given).
struct ClassScan {
    // Set only when a closing "]" is reached. A range out of order or an unclosed class leaves it
    // false.
    bool well_formed = false;
    std::size_t end = 0;
    bool admits = false;
    std::string problem;
};

// With c empty, the scan only validates the class, as GlobPattern::compile does. With c given, it
// also decides whether c is admitted.
[[nodiscard]] ClassScan scan_class(std::string_view pattern, std::size_t at, std::optional<char32_t> c) {
    ClassScan scan;
    std::size_t i = at + 1;
    bool negated = false;
    // A leading "!" negates the class. The result is flipped at the end by comparing hit with
    // negated.
    if (i < pattern.size() && pattern[i] == '!') {
        negated = true;
        ++i;
    }
    bool first = true;
    bool hit = false;
    // Reads one member character (an escape takes the next character literally).
    const auto member = [&](std::size_t& pos) -> std::optional<char32_t> {
        if (pattern[pos] == '\\') {
            // A backslash as the class's last byte yields no member. The loop stops, and the class
            // is reported as unclosed.
            if (pos + 1 >= pattern.size()) return std::nullopt;
            ++pos;
        }
        const Decoded d = decode(pattern, pos);
        pos += d.length;
        return d.code_point;
    };
    while (i < pattern.size()) {
        // A "]" right after "[" or "[!" is a member, not the end. So "[]a]" admits "]" and "a".
        if (pattern[i] == ']' && !first) {
            scan.well_formed = true;
            scan.end = i + 1;
            scan.admits = hit != negated;
            return scan;
        }
        first = false;
        const auto low = member(i);
        if (!low) break;
        // "a-z" is a range unless the "-" is the last member ("[a-]").
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            ++i;
            const auto high = member(i);
            if (!high) break;
            // Ranges compare code points. "[z-a]" fails here, with well_formed still false.
            if (*high < *low) {
                scan.problem = "range out of order";
                return scan;
            }
            if (c && *low <= *c && *c <= *high) hit = true;
        } else if (c && *c == *low) {
            hit = true;
        }
    }
    // Reached when the pattern ends before a closing "]", or when a member could not be read.
    if (scan.problem.empty()) scan.problem = "unclosed character class";
    return scan;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\') {
            if (i + 1 >= text.size()) return fail("invalid glob pattern `" + std::string(text) + "`: dangling escape");
            // Skips the backslash and the whole UTF-8 character it escapes, so a multibyte escape
            // is not read again as separate bytes.
            i += 1 + decode(text, i + 1).length;
        } else if (text[i] == '[') {
            const ClassScan scan = scan_class(text, i, std::nullopt);
            if (!scan.well_formed) {
                return fail("invalid glob pattern `" + std::string(text) + "`: " + scan.problem + " at byte " +
                            std::to_string(i));
            }
            // Jumps past the class, so the brackets and characters inside it are not checked a
            // second time as pattern text.
            i = scan.end;
        } else {
            ++i;
        }
    }
    GlobPattern pattern;
    pattern.text_ = std::string(text);
    // True when the text has no wildcard, class or escape. Such a pattern can only match the exact
    // same text.
    pattern.plain_ =
        std::ranges::none_of(text, [](char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; });
    return pattern;
}

bool GlobPattern::matches_wildcards(std::string_view label) const {
    const std::string_view pattern = text_;

    // Greedy matching with one backtrack point: on a mismatch the last "*" takes one more character.
    std::size_t p = 0;
    std::size_t s = 0;
    // Example: pattern "a*c" with label "abc". "a" matches, then "*" records (2, 1). "c" fails
    // against "b", so the star covers up to 2. "c" then matches at s=2, and the pattern ends with
    // p=3, which is a match.
    std::optional<std::pair<std::size_t, std::size_t>> star;  // (pattern after "*", label position it covers to)
    // The loop runs until the label is used up. Pattern text left over afterwards is handled after
    // the loop.
    while (s < label.size()) {
        bool step = false;
        if (p < pattern.size()) {
            const char op = pattern[p];
            if (op == '*') {
                star = std::pair{p + 1, s};
                ++p;
                continue;
            }
            const Decoded c = decode(label, s);
            if (op == '?') {
                p += 1;
                s += c.length;
                step = true;
            } else if (op == '[') {
                // The class is rescanned with the label's code point each time it is reached. A
                // class that does not admit the character leaves step false, so the backtrack
                // below is tried.
                const ClassScan scan = scan_class(pattern, p, c.code_point);
                if (scan.admits) {
                    p = scan.end;
                    s += c.length;
                    step = true;
                }
            } else {
                const std::size_t at = op == '\\' ? p + 1 : p;
                const Decoded want = decode(pattern, at);
                // Lengths are compared as well as code points. A lone byte 0xE9 and the two-byte é
                // both decode to 0xE9, but they must not match each other.
                if (want.code_point == c.code_point && want.length == c.length) {
                    p = at + want.length;
                    s += c.length;
                    step = true;
                }
            }
        }
        if (step) continue;
        // Without an earlier "*" there is nothing to backtrack to, so a mismatch is final.
        if (!star) return false;
        // Let the last "*" cover one more character and retry from just after it.
        star->second += decode(label, star->second).length;
        p = star->first;
        s = star->second;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Result<RemotePattern> RemotePattern::compile(std::string_view text) {
    const auto failure = [&](const std::string& why) {
        return fail("invalid remote address pattern `" + std::string(text) + "`: " + why);
    };
    auto init = urlpattern::parse_constructor_string(text);
    if (!init) return failure(init.error().message);
    // The same defaults as the benchmark's compile_remote_pattern. A missing or empty search or
    // hash matches anything.
    if (!init->search || init->search->empty()) init->search.emplace("*");
    if (!init->hash || init->hash->empty()) init->hash.emplace("*");
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname.emplace("*");
    auto pattern = urlpattern::UrlPattern::create(*init);
    if (!pattern) return failure(pattern.error().message);
    // The compiled pattern is held by a shared pointer to const, so copies of the rule share one
    // pattern. The source text is kept for messages.
    return RemotePattern{std::make_shared<const urlpattern::UrlPattern>(std::move(*pattern)), std::string(text)};
}

namespace {

[[nodiscard]] bool origin_matches(const CommandOrigin& rule, const CallerOrigin& caller) {
    // A local rule admits only a local caller. Any other rule is taken to hold a RemotePattern,
    // which only a caller with a URL can match.
    if (std::holds_alternative<CommandOriginLocal>(rule)) return std::holds_alternative<CallerOriginLocal>(caller);
    const auto* address = std::get_if<url::Url>(&caller);
    return address != nullptr && std::get<RemotePattern>(rule).pattern->test(*address);
}

[[nodiscard]] bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

void Grants::push_back(const ResolvedCommandRule& rule) {
    // The first kInline pointers stay inline.
    if (size_ < kInline) {
        // Stores a pointer to the rule. The rule must outlive these grants, as the rules held in
        // the authority's maps do.
        inline_[size_++] = &rule;
        return;
    }
    // On the first overflow, the inline pointers are copied into spilled_ so that it holds every
    // rule in order. size_ keeps counting all of them.
    if (size_ == kInline) spilled_.assign(inline_.begin(), inline_.end());
    spilled_.push_back(&rule);
    ++size_;
}

std::optional<Grants> AccessAuthority::find_grants(std::string_view command, std::string_view window_label,
                                                   std::string_view webview_label, const CallerOrigin& origin) const {
    // Deny wins. Any deny rule for the command whose origin matches refuses the call, whatever the
    // labels are.
    if (const auto found = denied.find(command); found != denied.end()) {
        for (const ResolvedCommandRule& rule : found->second) {
            if (origin_matches(rule.origin, origin)) return std::nullopt;
        }
    }
    const auto found = allowed.find(command);
    // A command with no allow rules is refused.
    if (found == allowed.end()) return std::nullopt;
    Grants kept;
    for (const ResolvedCommandRule& rule : found->second) {
        // Labels first: they are cheaper to match than an address.
        const bool labels = any_matches(rule.webview_patterns, webview_label) ||
                            any_matches(rule.window_patterns, window_label);
        if (labels && origin_matches(rule.origin, origin)) kept.push_back(rule);
    }
    // An empty set of grants is reported as a refusal, the same as no rule at all.
    if (kept.empty()) return std::nullopt;
    return kept;
}

ScopeLists AccessAuthority::scope_of(std::string_view manifest, const Grants& grants) const {
    ScopeLists scope;
    const auto add = [&](const ScopeLists& lists) {
        scope.allow.insert(scope.allow.end(), lists.allow.begin(), lists.allow.end());
        scope.deny.insert(scope.deny.end(), lists.deny.begin(), lists.deny.end());
    };
    for (const ResolvedCommandRule& rule : grants) {
        // Rules without a scope add nothing, and an unknown scope_id is skipped.
        if (!rule.scope_id) continue;
        if (const auto found = command_scopes.find(*rule.scope_id); found != command_scopes.end()) add(found->second);
    }
    // The manifest's global scopes are appended after all the command scopes. Duplicates are kept.
    if (const auto found = global_scopes.find(std::string(manifest)); found != global_scopes.end()) add(found->second);
    return scope;
}

}  // namespace quarn
