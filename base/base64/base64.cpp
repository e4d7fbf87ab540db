#include "base/base64/base64.h"

#include <string>

#include <sodium.h>

namespace base64 {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) {
        return std::string{'\'', c, '\''};
    }
    constexpr std::string_view hex = "0123456789ABCDEF";
    return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 0xf];
}

// libsodium only says that the text was refused; find out why, for a message that points at the fault.
Error diagnose(std::string_view text) {
    std::size_t data_end = 0;
    while (data_end < text.size() && in_alphabet(text[data_end])) {
        ++data_end;
    }
    bool data_after_padding = false;
    for (std::size_t i = data_end; i < text.size(); ++i) {
        if (text[i] != '=' && !in_alphabet(text[i])) {
            return {"invalid Base64 character " + describe(text[i]) + " at offset " + std::to_string(i)};
        }
        data_after_padding = data_after_padding || text[i] != '=';
    }
    if (text.size() % 4 != 0) {
        return {"invalid Base64 length " + std::to_string(text.size()) +
                ": padded Base64 is a multiple of 4 characters"};
    }
    if (data_after_padding || data_end % 4 == 1 || (data_end % 4 == 0 && data_end != text.size())) {
        return {"invalid Base64 padding at offset " + std::to_string(data_end)};
    }
    return {"invalid last Base64 character " + describe(text[data_end - 1]) + " at offset " +
            std::to_string(data_end - 1) + ": its unused bits are not zero"};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text) {
    if (text.empty()) {
        return std::vector<std::uint8_t>{};
    }
    // libsodium's decoder reads any byte from 0x80 up as "/": the alphabet is checked here, before it sees the text.
    for (const char c : text) {
        if (!in_alphabet(c) && c != '=') {
            return std::unexpected(diagnose(text));
        }
    }
    // One byte more than a valid text can fill: libsodium takes no null buffer, which an empty vector may have.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 1);
    std::size_t length = 0;
    // No characters to ignore and no end pointer: libsodium then refuses anything but one whole padded text,
    // and non-zero unused bits in the last character.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(diagnose(text));
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace base64
