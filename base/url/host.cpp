// Hosts: the host parser, IPv4 and IPv6 addresses, opaque hosts and domain to ASCII.
#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/internal.h"
#include "base/url/url.h"

namespace url {
namespace {

using detail::ascii_lower;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

// Every error path in this file returns through here; a std::unexpected converts into any
// std::expected result, so the same helper serves string, void, integer and array results.
std::unexpected<Error> fail(const char* message) { return std::unexpected(Error{message}); }

// forbidden host code point
constexpr bool is_forbidden_host(unsigned char c) {
    // Only ASCII bytes are listed, so the bytes of multi-byte UTF-8 sequences (0x80 and up) never
    // count as forbidden here.
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// forbidden domain code point
constexpr bool is_forbidden_domain(unsigned char c) {
    // Adds every C0 control (the host set already names four of them), '%' and DEL.
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool starts_with_xn(std::string_view label) {
    // OR-ing 0x20 folds ASCII capitals to lowercase, so "XN--" and "Xn--" match too; the two
    // hyphens must be exact, and a label shorter than four bytes never matches.
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// ---------------------------------------------------------------------------------------------------------------
// Code points (the input is always well-formed UTF-8 here)

std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 1;
        // The lead byte alone sets the length (below 0x80 one byte, below 0xE0 two, below 0xF0
        // three, else four), and its mask keeps its 7, 5, 4 or 3 payload bits; e.g. C3 A9 gives
        // 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = U+00E9.
        if (b < 0x80) {
            cp = b;
        } else if (b < 0xE0) {
            cp = b & 0x1F;
            len = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0F;
            len = 3;
        } else {
            cp = b & 0x07;
            len = 4;
        }
        // Each continuation byte adds six bits; the bound on i + k keeps the loop inside the
        // string.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Inverse of to_code_points: U+00E9 is below 0x800, so it becomes 0xC0 | 3 and 0x80 | 0x29,
    // the bytes C3 A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view cps) {
    std::string out;
    // Only a size guess; the string grows past it for three- and four-byte code points.
    out.reserve(cps.size() * 2);
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Punycode (RFC 3492). libidn2 does not export it, and A-labels need decoding and encoding outside its checks.

constexpr std::uint32_t kBase = 36;
// Together with kBase these are the Punycode parameters; kMaxInt is the ceiling every overflow
// check below compares against, so n, i, delta and w stay within 31 bits.
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;

// Bias adaptation after each coded code point. For example, adapt(700, 1, true): 700 / 700 = 1,
// plus 1 / 1 gives 2, which is not above (35 * 26) / 2 = 455, so the result is 0 + 36 * 2 / (2 +
// 38) = 1.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
    delta = first_time ? delta / kDamp : delta / 2;
    delta += delta / num_points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias to 1..26; with bias 72, k = 36 gives 1, k = 80 gives 8 and k = 108 gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

// Takes the label without its "xn--". Everything before the last '-' is the basic part, copied as
// is; decoding starts after that '-', or at the start when there is none.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            // The basic part must be ASCII, since only basic code points are copied literally.
            if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
            out.push_back(static_cast<unsigned char>(input[j]));
        }
        in = delimiter + 1;
    }
    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    // Each insertion moves the tail, so a huge label would take quadratic time. A label with this many non-ASCII
    // code points can never pass the checks below (it cannot encode in 63 bytes), so it fails here.
    constexpr std::size_t kMaxInserted = 256;
    std::size_t inserted = 0;
    while (in < input.size()) {
        // Counted per decoded code point, before its digits are read.
        if (++inserted > kMaxInserted) return std::nullopt;
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        // Reads one variable-length integer: each digit adds digit * w to i, and the integer ends
        // at the first digit below the threshold for its position.
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const auto c = static_cast<unsigned char>(input[in++]);
            std::uint32_t digit = 0;
            // Digits are case-insensitive: a-z give 0-25, 0-9 give 26-35; anything else, including
            // '-', fails.
            if (c >= 'a' && c <= 'z') {
                digit = c - 'a';
            } else if (c >= 'A' && c <= 'Z') {
                digit = c - 'A';
            } else if (c >= '0' && c <= '9') {
                digit = c - '0' + 26;
            } else {
                return std::nullopt;
            }
            // Tested before the addition, so i + digit * w can never exceed kMaxInt.
            if (digit > (kMaxInt - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            // Likewise keeps w * (36 - t) within kMaxInt for the next digit.
            if (w > kMaxInt / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        // count is the output length once this code point is in. i holds both how far n moves and
        // where the code point goes: e.g. count 6 and i 745 raise n by 124 and insert at position
        // 1.
        const auto count = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > kMaxInt - n) return std::nullopt;
        n += i / count;
        i %= count;
        // A value beyond U+10FFFF or a surrogate cannot be a code point, so the label is rejected.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        // The next insertion is counted from just after this one.
        ++i;
    }
    return out;
}

// Writes the ASCII code points first, in their order, then '-' if there were any; the rest is
// coded in rising code point order.
std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    std::uint32_t n = kInitialN;
    std::uint32_t delta = 0;
    std::uint32_t bias = kInitialBias;
    for (char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const auto b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0) out.push_back('-');
    // Digit values 0-25 are written as a-z and 26-35 as 0-9, always lowercase.
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    while (h < input.size()) {
        // m becomes the smallest code point not yet coded, that is the smallest one at or above n.
        std::uint32_t m = kMaxInt;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Guards delta + (m - n) * (h + 1) against going past kMaxInt.
        if (m - n > (kMaxInt - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            // Every smaller code point that precedes the current one adds one to delta; a wrap to
            // zero fails.
            if (c < n && ++delta == 0) return std::nullopt;
            // Writes delta as a variable-length integer, low digits first, by the same thresholds
            // the decoder reads with.
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    const std::uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    out.push_back(digit(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(digit(q));
                // The first adaptation after the basic part uses the larger damping, as in the
                // decoder.
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// domain to ASCII
//
// libidn2 implements UTS #46 on top of IDNA2008, and is stricter than the URL Standard asks in three ways:
// it checks hyphens (CheckHyphens is false for URLs), it rejects code points that IDNA2008 disallows but UTS #46
// keeps (symbols such as U+2020), and it limits a label to 63 bytes (VerifyDnsLength is false for URLs).
// The code below works around each one, and takes over the A-label checks (punycode decoding and the round trip).

struct Idn2Free {
    // Releases the buffer libidn2 allocated for its output.
    void operator()(std::uint8_t* p) const { idn2_free(p); }
};

int idn2_lookup(const std::string& input, int flags, std::string& out) {
    std::uint8_t* raw = nullptr;
    // idn2_lookup_u8 reads a NUL-terminated string, which is why the input is a std::string.
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw, flags);
    // Taking ownership here frees the output on every return path, failure included.
    const std::unique_ptr<std::uint8_t, Idn2Free> owned(raw);
    // out is written only on success; on failure it keeps whatever it held.
    if (rc == IDN2_OK) out.assign(raw != nullptr ? reinterpret_cast<const char*>(raw) : "");
    return rc;
}

// Strict passes the STD3 ASCII rules to libidn2, and domain_to_ascii then runs check_strict on the
// result.
enum class Strictness { Lenient, Strict };

// The deviation characters are the only ones transitional and nontransitional processing map differently.
bool has_deviation(std::u32string_view cps) {
    return std::ranges::any_of(cps, [](char32_t c) {
        return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D || c == 0x1E9E;
    });
}

// UTS #46 mapping and validation of one label (or a run of labels split by non-ASCII full stops) through libidn2.
// Nontransitional first; a label that only IDNA2008 disallows is retried transitionally, which maps the same way
// when there is no deviation character. libidn2 makes no bidi check on that retry, so a label that mixes such a
// symbol with right-to-left letters is not held to the bidi rule.
int lookup_mapped(std::u32string_view cps, Strictness strictness, std::string& out) {
    // std3 is 0 in lenient mode, so that flag adds nothing there.
    const int std3 = strictness == Strictness::Strict ? IDN2_USE_STD3_ASCII_RULES : 0;
    const std::string utf8 = to_utf8(cps);
    // A-labels are not round-tripped by libidn2 here; check_alabel does that work itself.
    int rc = idn2_lookup(utf8, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP | std3, out);
    // Only without a deviation character is the transitional result the same mapping, so the retry
    // is taken just then.
    if (rc == IDN2_DISALLOWED && !has_deviation(cps)) {
        rc = idn2_lookup(utf8, IDN2_TRANSITIONAL | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP | std3, out);
    }
    return rc;
}

// These are the errors that lookup_long may get around when not strict.
bool is_length_error(int rc) {
    return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

// A label longer than 63 bytes: runs of three or more ASCII letters (or digits) are cut to their first and last
// character around a marker of the same bidi class, mapped and checked, then put back.
int lookup_long(std::u32string_view cps, Strictness strictness, std::string& out) {
    // The letter marker is the first code point from U+0101 upward in steps of two that the label
    // does not hold; if all are present it stays 0 and letter runs are not shrunk.
    auto present = [&](char32_t c) { return cps.find(c) != std::u32string_view::npos; };
    char32_t letter_marker = 0;
    for (char32_t c = 0x0101; c <= 0x017F; c += 2) {  // Latin lowercase letters with no mapping
        if (!present(c)) {
            letter_marker = c;
            break;
        }
    }
    // With Arabic-Indic digits already present, the digit marker is 0 and digit runs are kept as
    // they are.
    const bool arabic_digits = std::ranges::any_of(cps, [](char32_t c) {
        return (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9);
    });
    const char32_t digit_marker = arabic_digits ? 0 : 0x06F0;  // bidi class EN, like ASCII digits

    std::u32string shrunk;
    std::vector<std::u32string> removed;
    // Scans runs of one kind: 1 for ASCII letters, 2 for ASCII digits, 0 for anything else, which
    // always forms a run of one.
    for (std::size_t i = 0; i < cps.size();) {
        auto kind = [](char32_t c) {
            if (c < 0x80 && detail::is_ascii_alpha(static_cast<unsigned char>(c))) return 1;
            if (c < 0x80 && is_ascii_digit(static_cast<unsigned char>(c))) return 2;
            return 0;
        };
        const int k = kind(cps[i]);
        std::size_t j = i + 1;
        while (k != 0 && j < cps.size() && kind(cps[j]) == k) ++j;
        const char32_t marker = k == 1 ? letter_marker : (k == 2 ? digit_marker : 0);
        // Three or more keep their ends: "abcdef" becomes 'a', marker, 'f', and "bcde" is saved
        // for later.
        if (marker != 0 && j - i >= 3) {
            shrunk.push_back(cps[i]);
            shrunk.push_back(marker);
            shrunk.push_back(cps[j - 1]);
            std::u32string interior(cps.substr(i + 1, j - i - 2));
            // The interior is lowercased here because libidn2's mapping lowercases the kept ends
            // too; the cast back is exact, since these are ASCII.
            for (char32_t& c : interior) c = static_cast<unsigned char>(ascii_lower(static_cast<char>(c)));
            removed.push_back(std::move(interior));
        } else {
            shrunk.append(cps.substr(i, j - i));
        }
        i = j;
    }
    // Nothing could be shortened, so the original length error stands.
    if (removed.empty()) return IDN2_TOO_BIG_LABEL;

    std::string mapped;
    const int rc = lookup_mapped(shrunk, strictness, mapped);
    if (rc != IDN2_OK) return rc;
    out.clear();
    std::size_t next = 0;
    // Walks libidn2's output one label at a time; only A-labels can hold a marker, since each
    // marker is non-ASCII.
    for (std::size_t start = 0; start <= mapped.size();) {
        std::size_t end = mapped.find('.', start);
        if (end == std::string::npos) end = mapped.size();
        const std::string_view label(mapped.data() + start, end - start);
        if (start > 0) out.push_back('.');
        if (starts_with_xn(label)) {
            auto decoded = punycode_decode(label.substr(4));
            if (!decoded) return IDN2_PUNYCODE_BAD_INPUT;
            std::u32string expanded;
            for (char32_t c : *decoded) {
                // Each marker is swapped for the next saved run, in the order the runs were saved.
                if ((c == letter_marker || c == digit_marker) && c != 0 && next < removed.size()) {
                    expanded += removed[next++];
                } else {
                    expanded.push_back(c);
                }
            }
            // The rebuilt label is encoded again here, and its length is not checked against 63
            // bytes.
            auto encoded = punycode_encode(expanded);
            if (!encoded) return IDN2_PUNYCODE_OVERFLOW;
            out += "xn--";
            out += *encoded;
        } else {
            out.append(label);
        }
        start = end + 1;
    }
    // Unless every saved run went back in, the result would lose characters, so the length error
    // is kept.
    return next == removed.size() ? IDN2_OK : IDN2_TOO_BIG_LABEL;
}

// Recheck runs check_alabel on each "xn--" label; Trust only decodes it, which is how check_alabel
// calls map_unicode without going round again.
enum class ALabelCheck { Recheck, Trust };

// Declared ahead because check_alabel and map_unicode call each other.
std::expected<void, Error> check_alabel(std::string_view label, Strictness strictness);

// UTS #46 processing of a piece of the domain that holds non-ASCII code points. Appends the ASCII result.
std::expected<void, Error> map_unicode(std::string_view piece, Strictness strictness, ALabelCheck alabels,
                                       std::string& result) {
    // Works on code points so that the hyphen swap can reach the non-ASCII hyphen forms.
    std::u32string cps = to_code_points(piece);

    // CheckHyphens is false for URLs but libidn2 always checks: hand it U+002B (+), which has the same bidi
    // class, in place of each hyphen, and put the hyphens back in its output. Punycode counts every basic code
    // point alike, so only the basic part of an A-label changes.
    auto is_plus_like = [](char32_t c) {
        return c == U'+' || c == 0x207A || c == 0x208A || c == 0xFB29 || c == 0xFE62 || c == 0xFF0B;
    };
    // Only lenient mode wants hyphens let through, and only when no plus form is present, since
    // otherwise an original '+' could not be told apart from a swapped hyphen afterwards.
    const bool swap_hyphens = strictness == Strictness::Lenient && std::ranges::none_of(cps, is_plus_like);
    if (swap_hyphens) {
        for (char32_t& c : cps) {
            // Each hyphen form is swapped for a matching plus form, so that all of them come out
            // of the mapping as '+'.
            if (c == U'-') c = U'+';
            else if (c == 0xFE63) c = 0xFE62;
            else if (c == 0xFF0D) c = 0xFF0B;
        }
    }

    std::string mapped;
    int rc = lookup_mapped(cps, strictness, mapped);
    // In lenient mode an over-long label gets a second try by shrinking it.
    if (is_length_error(rc) && strictness == Strictness::Lenient) rc = lookup_long(cps, strictness, mapped);
    // Every libidn2 error is reported as the same message.
    if (rc != IDN2_OK) return fail("invalid domain");

    // Splits libidn2's output on '.'; non-ASCII full stops in the piece have become plain ones by
    // now.
    for (std::size_t start = 0; start <= mapped.size();) {
        std::size_t end = mapped.find('.', start);
        if (end == std::string::npos) end = mapped.size();
        std::string label = mapped.substr(start, end - start);
        if (start > 0) result.push_back('.');
        const bool generated = starts_with_xn(label);
        if (swap_hyphens) {
            // In an A-label only the basic part, between "xn--" and the last '-', holds swapped
            // pluses, since Punycode digits are never '+'; with no '-' nothing changes. E.g. "a-b"
            // went in as "a+b", comes out "a+b" and goes back to "a-b".
            const std::size_t basic_end = generated ? label.rfind('-') : label.size();
            for (std::size_t k = generated ? 4 : 0; k < basic_end && basic_end != std::string::npos; ++k) {
                if (label[k] == '+') label[k] = '-';
            }
        }
        // generated was taken before the hyphens went back; the second test catches a label that
        // becomes "xn--" only after they do.
        if (generated || starts_with_xn(label)) {
            // A label that starts with "xn--" after mapping must be an A-label; the generated ones are re-checked
            // too, since libidn2 passes input A-labels through unchecked.
            if (alabels == ALabelCheck::Recheck) {
                if (auto ok = check_alabel(label, strictness); !ok) return ok;
            } else {
                auto decoded = punycode_decode(std::string_view(label).substr(4));
                // On the Trust path a label must still decode, and what it decodes to may not
                // itself begin with "xn--".
                if (!decoded || decoded->starts_with(U"xn--")) return fail("invalid domain");
            }
        }
        result += label;
        start = end + 1;
    }
    return {};
}

// UTS #46 processing step 4 for a label that starts with "xn--": decode, then validate by mapping the result,
// which must give the same label back.
std::expected<void, Error> check_alabel(std::string_view label, Strictness strictness) {
    // Lowercased first, so that the mapped result, which is lowercase, can be compared to it.
    std::string lower(label);
    for (char& c : lower) c = ascii_lower(c);
    auto decoded = punycode_decode(std::string_view(lower).substr(4));
    // Empty or all-ASCII decodings are refused: an A-label must code at least one non-ASCII code
    // point.
    if (!decoded || decoded->empty()) return fail("invalid punycode");
    if (std::ranges::all_of(*decoded, [](char32_t c) { return c < 0x80; })) return fail("invalid punycode");
    std::string again;
    // The decoded text, mapped once more, must give exactly this label back; Trust keeps that
    // mapping from checking its own output again.
    if (auto ok = map_unicode(to_utf8(*decoded), strictness, ALabelCheck::Trust, again); !ok) return ok;
    if (again != lower) return fail("invalid punycode");
    return {};
}

// The checks that beStrict adds and that libidn2 does not make on ASCII labels.
std::expected<void, Error> check_strict(std::string_view result) {
    std::string_view domain = result;
    // One trailing dot is allowed and not counted toward the 253-byte limit.
    if (domain.ends_with('.')) domain.remove_suffix(1);
    if (domain.empty() || domain.size() > 253) return fail("invalid domain length");
    for (std::size_t start = 0; start <= domain.size();) {
        std::size_t end = domain.find('.', start);
        if (end == std::string_view::npos) end = domain.size();
        const std::string_view label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63) return fail("invalid domain length");
        if (label.front() == '-' || label.back() == '-') return fail("invalid domain");
        // Labels with "--" in the third and fourth places are refused unless they start with
        // "xn--".
        if (label.size() >= 4 && label.substr(2, 2) == "--" && !starts_with_xn(label)) return fail("invalid domain");
        for (char c : label) {
            // After the above, only ASCII letters, digits and '-' remain allowed.
            if (!detail::is_ascii_alphanumeric(static_cast<unsigned char>(c)) && c != '-') {
                return fail("invalid domain");
            }
        }
        start = end + 1;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// IPv4

// IPv4 number parser. The value saturates above 2^32, which is failure for every caller anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part, as in "1..2", is not a number.
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" or "0X" selects hex; another leading 0 with more after it selects octal; a lone "0"
    // stays decimal. So "0x1F" is 31 and "010" is 8.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" is read as zero.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(detail::hex_value(c));
        } else if (is_ascii_digit(c) && c - '0' < static_cast<int>(radix)) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // The cap at 2^40 keeps value * radix from overflowing 64 bits and stays above any value a
        // caller accepts.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// ends in a number checker
bool ends_in_a_number(std::string_view input) {
    // One trailing dot is dropped, but "." alone does not end in a number.
    if (input.ends_with('.')) {
        input.remove_suffix(1);
        if (input.empty()) return false;
    }
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // A last label of only decimal digits counts even if it is not a valid number, so "foo.09"
    // reaches parse_ipv4 and fails there.
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); })) {
        return true;
    }
    // Otherwise the last label must be a hex number with its prefix, e.g. "0x" or "0x1f".
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

// IPv4 parser
std::expected<std::uint32_t, Error> parse_ipv4(std::string_view input) {
    // One trailing dot is ignored; "." itself is left, giving two empty parts that fail.
    if (input.ends_with('.') && input.size() > 1) input.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('.', start);
        if (end == std::string_view::npos) end = input.size();
        // A fifth part fails; count is at least 1 after the loop, as it always runs once.
        if (count == 4) return fail("invalid IPv4 address");
        const auto n = parse_ipv4_number(input.substr(start, end - start));
        if (!n) return fail("invalid IPv4 address");
        numbers[count++] = *n;
        start = end + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    }
    // The last part fills the remaining bytes, so it must be below 256^(5 - count): in "127.1"
    // count is 2, the 1 must be below 2^24, and the result is 127 << 24 | 1, that is 127.0.0.1.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail("invalid IPv4 address");
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// IPv4 serializer
std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    out.reserve(15);
    // Each byte is 0-255, three decimal digits at most, so buf always holds it.
    for (int shift = 24; shift >= 0; shift -= 8) {
        char buf[4];
        const auto r = std::to_chars(buf, buf + sizeof buf, (address >> shift) & 0xFF);
        out.append(buf, r.ptr);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// IPv6

// IPv6 parser
std::expected<std::array<std::uint16_t, 8>, Error> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto c = [&]() -> int { return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1; };
    const auto bad = fail("invalid IPv6 address");

    // A leading colon must be "::"; the first piece stays zero and compress marks where the zero
    // run goes.
    if (c() == ':') {
        if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return bad;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (c() != -1) {
        if (piece_index == 8) return bad;
        // A second "::" fails. In "1::2" the '1' fills piece 0 and this step sets compress to 2,
        // so piece 1 is left zero.
        if (c() == ':') {
            if (compress) return bad;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads up to four hex digits; a fifth is left and then fails as an unexpected character.
        while (length < 4 && c() != -1 && is_ascii_hex_digit(static_cast<unsigned char>(c()))) {
            value = value * 0x10 + static_cast<unsigned>(detail::hex_value(static_cast<unsigned char>(c())));
            ++pointer;
            ++length;
        }
        if (c() == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return bad;
            // Rewinds over the digits just read, which begin the dotted part.
            pointer -= length;
            // The dotted part needs two free pieces, so it may start no later than piece 6.
            if (piece_index > 6) return bad;
            int numbers_seen = 0;
            while (c() != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return bad;
                    }
                }
                if (c() == -1 || !is_ascii_digit(static_cast<unsigned char>(c()))) return bad;
                while (c() != -1 && is_ascii_digit(static_cast<unsigned char>(c()))) {
                    const int number = c() - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return bad;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return bad;
                    ++pointer;
                }
                // Two numbers go into each piece, first in the high byte; piece_index moves on
                // after the second and fourth.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        // A colon must have something after it, so a trailing single ':' fails.
        if (c() == ':') {
            ++pointer;
            if (c() == -1) return bad;
        } else if (c() != -1) {
            return bad;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces read after compress to the end of the address. For "1::2", pieces were [1,
    // 0, 2], piece_index 3 and compress 2, so one swap takes the 2 from index 2 to index 7.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad;
    }
    return address;
}

// IPv6 serializer
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 with a strict comparison means only runs of two or more zeros count, and the
    // first of equal runs wins.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    out.reserve(41);
    out.push_back('[');
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run; the first nonzero piece ends it.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At index 0 both colons are written here; otherwise the one before was written after
            // the previous piece. [1, 0, 0, 0, 0, 0, 0, 2] becomes "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[4];
        // Lowercase hex with no leading zeros; at most four digits, which fits buf.
        const auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// opaque-host parser
std::expected<std::string, Error> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        // '%' is not forbidden here, so existing escapes pass through the encoding unchanged.
        if (is_forbidden_host(static_cast<unsigned char>(c))) return fail("invalid host");
    }
    return percent_encode(input, EncodeSet::C0Control);
}

}  // namespace

// domain to ASCII
std::expected<std::string, Error> domain_to_ascii(std::string_view domain, bool be_strict) {
    // Lenient is the mode parse_host always uses.
    const Strictness strictness = be_strict ? Strictness::Strict : Strictness::Lenient;
    // 1. The common case: an ASCII domain with no "xn--" label only needs lowercasing.
    std::string result(domain);
    bool ascii = true;
    for (char& c : result) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        c = ascii_lower(c);
    }
    const bool xn_label = ascii && (starts_with_xn(result) || result.find(".xn--") != std::string::npos);
    // Non-ASCII text, an "xn--" label or strict mode takes the slow path and rebuilds result from
    // the original domain.
    if (!ascii || xn_label || be_strict) {
        if (!detail::is_valid_utf8(domain)) return fail("invalid domain");  // U+FFFD is never allowed
        if (domain.find('\0') != std::string_view::npos) return fail("invalid domain");
        result.clear();
        // Labels split on U+002E are handled one by one, so that an ASCII label never meets libidn2's checks.
        for (std::size_t start = 0; start <= domain.size();) {
            std::size_t end = domain.find('.', start);
            if (end == std::string_view::npos) end = domain.size();
            const std::string_view piece = domain.substr(start, end - start);
            if (start > 0) result.push_back('.');
            const bool piece_ascii =
                std::ranges::all_of(piece, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            // In lenient mode an ASCII piece is only lowercased, and checked further only when it
            // starts with "xn--".
            if (piece_ascii && !be_strict) {
                const std::size_t at = result.size();
                for (char c : piece) result.push_back(ascii_lower(c));
                if (starts_with_xn(piece)) {
                    if (auto ok = check_alabel(std::string_view(result).substr(at), strictness); !ok) {
                        return std::unexpected(ok.error());
                    }
                }
            } else if (auto ok = map_unicode(piece, strictness, ALabelCheck::Recheck, result); !ok) {
                return std::unexpected(ok.error());
            }
            start = end + 1;
        }
    }

    // 3. and 4.
    if (result.empty()) return fail("empty host");
    for (char c : result) {
        // Runs on the mapped result, so a forbidden character produced by mapping is caught as
        // well.
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail("invalid domain character");
    }
    if (be_strict) {
        if (auto ok = check_strict(result); !ok) return std::unexpected(ok.error());
    }
    return result;
}

// host parser
std::expected<std::string, Error> parse_host(std::string_view input, bool is_opaque) {
    // 1.
    if (input.starts_with('[')) {
        // A '[' without a closing ']' is an IPv6 error, not a domain.
        if (!input.ends_with(']')) return fail("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        // Gives the canonical form, so "[0:0::1]" becomes "[::1]".
        return serialize_ipv6(*address);
    }
    // 2.
    if (is_opaque) return parse_opaque_host(input);
    // 4.-6.
    std::expected<std::string, Error> ascii_domain = input.find('%') == std::string_view::npos
                                                         ? domain_to_ascii(input, false)
                                                         : domain_to_ascii(percent_decode(input), false);
    // Any '%' means the input is percent-decoded before mapping.
    if (!ascii_domain) return ascii_domain;
    // 7.
    if (ends_in_a_number(*ascii_domain)) {
        auto ipv4 = parse_ipv4(*ascii_domain);
        if (!ipv4) return std::unexpected(ipv4.error());
        return serialize_ipv4(*ipv4);
    }
    return ascii_domain;
}

}  // namespace url
