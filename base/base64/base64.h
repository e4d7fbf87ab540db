// Strict standard Base64 (RFC 4648, section 4): the alphabet with "+" and "/", "=" padding to a multiple of four
// characters, no line breaks or blanks, and the bits of the last character that carry no data must be zero. So every
// byte sequence has exactly one accepted spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

struct Error {
    std::string message;
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text);

}  // namespace base64
