/*
 * Converts between UTF-8 bytes and code points, and tests code points against identifier tables.
 * decode_utf8 reads one byte at a time and writes U+FFFD for ill-formed input. encode_utf8 writes
 * code points back as bytes. to_scalar_values chains the two, so any byte string comes out as
 * well-formed UTF-8. is_id_start and is_id_continue binary-search the range tables from the
 * included file.
 */
#include "base/urlpattern/unicode.h"

#include <algorithm>
#include <iterator>

namespace urlpattern::detail {
namespace {

struct CodePointRange {
    char32_t lo;
    char32_t hi;
};

#include "base/urlpattern/identifier_tables.inc"

// upper_bound finds the first range whose lo exceeds c, so only the range before it can hold c.
// Example: with ranges {0x41,0x5A} and {0x61,0x7A}, c=0x60 lands on the second range; the previous
// hi is 0x5A, below c, so the result is false. Tables must be sorted by lo.
template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) {
    const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                      [](char32_t v, const CodePointRange& r) { return v < r.lo; });
    return it != std::begin(table) && std::prev(it)->hi >= c;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    // These bound the next continuation byte. Only the first continuation after E0, ED, F0 or F4
    // is narrowed, which rejects overlong forms, surrogates and values above U+10FFFF.
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b <= 0x7F) {
                out.push_back(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1FU;
            } else if (b >= 0xE0 && b <= 0xEF) {
                lower = b == 0xE0 ? 0xA0 : 0x80;
                upper = b == 0xED ? 0x9F : 0xBF;
                needed = 2;
                cp = b & 0x0FU;
            } else if (b >= 0xF0 && b <= 0xF4) {
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
                cp = b & 0x07U;
            } else {
                // A stray continuation byte, C0, C1 or F5–FF each becomes one replacement.
                out.push_back(0xFFFD);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte starts over; the incomplete sequence before it is one replacement.
            cp = 0;
            needed = 0;
            seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.push_back(0xFFFD);
            // The rejected byte is read again as a possible lead byte. For example, E2 41 yields
            // U+FFFD and then 'A'.
            --i;
            continue;
        }
        // After the first continuation byte the bounds go back to the full continuation range.
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3FU);
        if (++seen == needed) {
            out.push_back(cp);
            cp = 0;
            needed = 0;
            seen = 0;
        }
    }
    // Input that ends mid-sequence adds one final replacement.
    if (needed != 0) {
        out.push_back(0xFFFD);
    }
    return out;
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        // The byte count follows the 0x80, 0x800 and 0x10000 boundaries. For example, U+00E9 gives
        // C3 A9.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string to_scalar_values(std::string_view bytes) {
    // All-ASCII input is already valid UTF-8, so the round trip is skipped.
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return std::string(bytes);
    }
    return encode_utf8(decode_utf8(bytes));
}

bool is_id_start(char32_t c) { return in_table(kIdStart, c); }
bool is_id_continue(char32_t c) { return in_table(kIdContinue, c); }

}  // namespace urlpattern::detail
