/*
 * Decodes UTF-8 one code point at a time to validate text and to trim Unicode white space from
 * both ends. decode_at is shared by both callers. is_valid_utf8 walks forward through it.
 * trim_white_space uses it from the front, then from the back after stepping back over
 * continuation bytes.
 */
#include "updates/text.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace harlume::updates {
namespace {

// One decoded code point and the number of bytes it took.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point that starts at `at`; nothing when the bytes there are not well-formed UTF-8.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead byte fixes the sequence length, its payload bits and the smallest value that length
    // may encode. For example, 0xC1 0x81 decodes to 0x41, below 0x80, so it is refused as
    // overlong.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (0x80–0xBF) or a byte from 0xF8 up cannot start a sequence.
        return std::nullopt;
    }
    // A sequence cut off by the end of the input is malformed.
    if (bytes.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Decoded{value, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    // Empty input is valid; each step advances by at least one byte.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = decode_at(bytes, at);
        if (!decoded) return false;
        at += decoded->length;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        // Trimming stops at the first non-space or malformed code point.
        if (!decoded || !is_white_space(decoded->code_point)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const auto decoded = decode_at(text, start);
        // If the code point found does not end exactly at `end`, the tail is not one whole code
        // point, and trimming stops.
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) break;
        end = start;
    }
    // Text that is all white space gives an empty view.
    return text.substr(begin, end - begin);
}

}  // namespace harlume::updates
