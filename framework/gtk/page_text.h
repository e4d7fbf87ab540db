// Text that a page hands to native code. A JavaScript string is UTF-16 and may hold a lone surrogate, which UTF-8
// cannot carry: the engine's conversions to UTF-8 stop there, so a name would arrive cut short. The bridge reads a
// page's strings as JSON text instead, where JSON.stringify writes a lone surrogate as an escape ("\ud800"), and puts
// U+FFFD in its place. Both sides include this header; it needs nothing but the standard library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::gtk {

namespace detail {

// The value of the four hex digits at `text[at]`, if there are four.
[[nodiscard]] inline std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

[[nodiscard]] constexpr bool high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
[[nodiscard]] constexpr bool low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace detail

// Writes "\ufffd" over every escape of a lone surrogate in `json_text` (JSON text); a high surrogate escape followed
// by a low one is a pair and stays. True when there was a lone one. A backslash stands only inside a string in JSON,
// so every escape is found by walking from one backslash to the next.
inline bool replace_lone_surrogates(std::string& json_text) {
    bool replaced = false;
    std::size_t at = json_text.find('\\');
    while (at != std::string::npos && at + 1 < json_text.size()) {
        std::size_t next = at + 2;
        if (json_text[at + 1] == 'u') {
            const auto unit = detail::hex4(json_text, at + 2);
            if (unit) {
                next = at + 6;
                if (detail::high_surrogate(*unit) && json_text.compare(next, 2, "\\u") == 0) {
                    const auto following = detail::hex4(json_text, next + 2);
                    if (following && detail::low_surrogate(*following)) next += 6;  // a pair
                }
                if (next == at + 6 && (detail::high_surrogate(*unit) || detail::low_surrogate(*unit))) {
                    json_text.replace(at + 2, 4, "fffd");
                    replaced = true;
                }
            }
        }
        at = json_text.find('\\', next);
    }
    return replaced;
}

}  // namespace quarn::gtk
