// Percent-encoding and percent-decoding, and the UTF-8 handling they need.

#include "base/url/internal.h"
#include "base/url/url.h"

namespace url {
namespace detail {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one. When it is not, `*bad`
// is the number of bytes the Encoding Standard's decoder consumes before it emits U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t* bad) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        if (i >= s.size()) {
            *bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lower || b > upper) {
            // The offending byte is not consumed; it starts the next sequence.
            *bad = i;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s.substr(i), &bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8_with_replacement(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s.substr(i), &bad);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
}

}  // namespace detail

// UTF-8 percent-encode a string using a percent-encode set
std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    if (detail::is_valid_utf8(input)) {
        detail::append_encoded(out, input, set);
        return out;
    }
    std::string valid;
    valid.reserve(input.size() + 8);
    detail::append_utf8_with_replacement(valid, input);
    detail::append_encoded(out, valid, set);
    return out;
}

// percent-decode a byte sequence
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
            detail::is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
            out.push_back(static_cast<char>(detail::hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                            detail::hex_value(static_cast<unsigned char>(input[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace url
