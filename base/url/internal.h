// Helpers shared by the URL parser, the host parser and the percent-encoding code. Not part of the API.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace url::detail {

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

[[nodiscard]] constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
[[nodiscard]] constexpr bool is_ascii_alphanumeric(unsigned char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
[[nodiscard]] constexpr bool is_ascii_hex_digit(unsigned char c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
[[nodiscard]] constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
[[nodiscard]] constexpr int hex_value(unsigned char c) {
    if (is_ascii_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// One bit per encode set; a byte is in a set when its bit is on. Bytes >= 0x80 are in every set.
[[nodiscard]] constexpr std::uint8_t encode_set_bit(EncodeSet set) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set));
}

consteval std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> t{};
    auto add = [&t](EncodeSet set, unsigned char c) { t[c] |= encode_set_bit(set); };
    auto add_all = [&](EncodeSet set, std::string_view chars) {
        for (char ch : chars) add(set, static_cast<unsigned char>(ch));
    };
    // Each set is the previous one plus a few code points, as the standard builds them.
    for (unsigned c = 0; c < 256; ++c) {
        if (c < 0x20 || c > 0x7E) {
            for (unsigned s = 0; s <= static_cast<unsigned>(EncodeSet::FormUrlencoded); ++s) {
                add(static_cast<EncodeSet>(s), static_cast<unsigned char>(c));
            }
        }
    }
    add_all(EncodeSet::Fragment, " \"<>`");
    add_all(EncodeSet::Query, " \"#<>");
    add_all(EncodeSet::SpecialQuery, " \"#<>'");
    constexpr std::string_view path = " \"#<>?^`{}";
    add_all(EncodeSet::Path, path);
    constexpr std::string_view userinfo = "/:;=@[\\]|";
    add_all(EncodeSet::Userinfo, path);
    add_all(EncodeSet::Userinfo, userinfo);
    constexpr std::string_view component = "$%&+,";
    add_all(EncodeSet::Component, path);
    add_all(EncodeSet::Component, userinfo);
    add_all(EncodeSet::Component, component);
    add_all(EncodeSet::FormUrlencoded, path);
    add_all(EncodeSet::FormUrlencoded, userinfo);
    add_all(EncodeSet::FormUrlencoded, component);
    add_all(EncodeSet::FormUrlencoded, "!'()~");
    return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

[[nodiscard]] inline bool in_encode_set(unsigned char c, EncodeSet set) {
    return (kEncodeTable[c] & encode_set_bit(set)) != 0;
}

// Appends one byte of UTF-8, percent-encoded when it is in `set`. The caller guarantees valid UTF-8.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_encode_set(c, set)) {
        const char esc[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
        out.append(esc, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Runs of bytes that need no encoding are appended whole.
inline void append_encoded(std::string& out, std::string_view valid_utf8, EncodeSet set) {
    const std::uint8_t bit = encode_set_bit(set);
    const char* p = valid_utf8.data();
    const char* const end = p + valid_utf8.size();
    while (p != end) {
        const char* q = p;
        while (q != end && (kEncodeTable[static_cast<unsigned char>(*q)] & bit) == 0) ++q;
        out.append(p, q);
        if (q == end) break;
        const auto c = static_cast<unsigned char>(*q);
        const char esc[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
        out.append(esc, 3);
        p = q + 1;
    }
}

// True when `s` is well-formed UTF-8 as the Encoding Standard's decoder accepts it (no surrogates, no overlongs).
[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The Encoding Standard's UTF-8 decode with replacement, re-encoded: invalid sequences become U+FFFD.
void append_utf8_with_replacement(std::string& out, std::string_view s);

}  // namespace url::detail
