#include "base/base64/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view input;
    std::optional<std::string_view> decoded;  // nullopt: refused
    std::string_view message_part = {};       // for a refusal: part of its message
};

const Case kCases[] = {
    {"", ""},
    {"Zg==", "f"},
    {"Zm8=", "fo"},
    {"Zm9v", "foo"},
    {"+/+/", "\xfb\xff\xbf"sv},
    {"AA==", "\0"sv},
    // padding is required
    {"Zg", std::nullopt, "length 2"},
    {"Zm8", std::nullopt, "length 3"},
    // the unused bits of the last character must be zero: "Zh==" would also give "f"
    {"Zh==", std::nullopt, "'h' at offset 1"},
    {"Zm9=", std::nullopt, "'9' at offset 2"},
    // padding in the wrong place or too much of it
    {"Z===", std::nullopt, "padding at offset 1"},
    {"Zm9v====", std::nullopt, "padding at offset 4"},
    {"Zg==Zg==", std::nullopt, "padding at offset 2"},
    {"Zg=A", std::nullopt, "padding at offset 2"},
    // nothing outside the standard alphabet: no URL-safe letters, no line breaks or blanks
    {"-_-_", std::nullopt, "'-' at offset 0"},
    {"Zm9v\n", std::nullopt, "byte 0x0A at offset 4"},
    {"Zm 9v", std::nullopt, "byte 0x20 at offset 2"},
    // nothing from 0x80 up either, which libsodium alone would read as "/": "é" in place of "//"
    {"/\xc3\xa9/", std::nullopt, "byte 0xC3 at offset 1"},
    {"\xff\xff\xff\xff", std::nullopt, "byte 0xFF at offset 0"},
};

TEST(Base64, DecodesOnlyTheOneCanonicalSpelling) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        const auto result = base64::decode(c.input);
        if (c.decoded) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(std::string(result->begin(), result->end()), *c.decoded);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        }
    }
}

}  // namespace
