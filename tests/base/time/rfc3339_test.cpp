/*
 * Tests RFC 3339 date-time parsing and formatting with three tables. The first holds valid inputs,
 * the DateTime each must yield, and the canonical text format() gives back. The second holds
 * invalid inputs with the exact error message. The third holds DateTime values with the text
 * format() must produce, or an empty string where it must fail. Valid and formatted results are
 * reparsed, checking that the round trip returns the same value.
 */
#include "base/time/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string_view>

namespace rfc3339 {
// Unary + promotes each field to at least int, so a one-byte field prints as a number rather than
// a character.
void PrintTo(const DateTime& v, std::ostream* os) {
    *os << v.year << '/' << +v.month << '/' << +v.day << ' ' << +v.hour << ':' << +v.minute << ':' << +v.second
        << " ns " << v.nanosecond << " offset " << v.offset_seconds << 's';
}
}  // namespace rfc3339

namespace {

using namespace std::string_view_literals;
using rfc3339::DateTime;

// One valid input, the DateTime parse() must return, and the text format() gives for that value.
struct ValidCase {
    std::string_view input;
    DateTime expected;
    std::string_view formatted;  // format() of the parsed value: the canonical spelling
};

// Initializers run year, month, day, hour, minute, second, nanosecond, offset_seconds, in the
// order PrintTo prints them. Parsing then formatting normalizes the text: 't' and 'z' become 'T'
// and 'Z', a space separator becomes 'T', and both "+00:00" and "-00:00" become 'Z'. Trailing
// fraction zeros are trimmed, so ".52" parses to 520000000 ns and prints ".52". An offset such as
// "+05:30" is 5*3600+30*60 = 19800 seconds. Second 60 is accepted on any date, and year 0000
// counts as a leap year.
const ValidCase kValid[] = {
    {"1985-04-12T23:20:50.52Z", {1985, 4, 12, 23, 20, 50, 520000000, 0}, "1985-04-12T23:20:50.52Z"},
    {"1996-12-19T16:39:57-08:00", {1996, 12, 19, 16, 39, 57, 0, -8 * 3600}, "1996-12-19T16:39:57-08:00"},
    {"1990-12-31T23:59:60Z", {1990, 12, 31, 23, 59, 60, 0, 0}, "1990-12-31T23:59:60Z"},
    {"1990-12-31T15:59:60-08:00", {1990, 12, 31, 15, 59, 60, 0, -8 * 3600}, "1990-12-31T15:59:60-08:00"},
    {"1937-01-01T12:00:27.87+00:20", {1937, 1, 1, 12, 0, 27, 870000000, 1200}, "1937-01-01T12:00:27.87+00:20"},
    {"2024-02-29T00:00:00Z", {2024, 2, 29, 0, 0, 0, 0, 0}, "2024-02-29T00:00:00Z"},
    {"2000-02-29T00:00:00Z", {2000, 2, 29, 0, 0, 0, 0, 0}, "2000-02-29T00:00:00Z"},
    {"2024-04-30T00:00:00Z", {2024, 4, 30, 0, 0, 0, 0, 0}, "2024-04-30T00:00:00Z"},
    {"2024-01-31t08:15:00z", {2024, 1, 31, 8, 15, 0, 0, 0}, "2024-01-31T08:15:00Z"},
    {"2024-01-31 08:15:00+01:00", {2024, 1, 31, 8, 15, 0, 0, 3600}, "2024-01-31T08:15:00+01:00"},
    {"2024-01-01T00:00:00+00:00", {2024, 1, 1, 0, 0, 0, 0, 0}, "2024-01-01T00:00:00Z"},
    {"2024-01-01T00:00:00-00:00", {2024, 1, 1, 0, 0, 0, 0, 0}, "2024-01-01T00:00:00Z"},
    {"2024-01-01T00:00:00.5Z", {2024, 1, 1, 0, 0, 0, 500000000, 0}, "2024-01-01T00:00:00.5Z"},
    {"2024-01-01T00:00:00.000Z", {2024, 1, 1, 0, 0, 0, 0, 0}, "2024-01-01T00:00:00Z"},
    {"2024-01-01T00:00:00.000001000Z", {2024, 1, 1, 0, 0, 0, 1000, 0}, "2024-01-01T00:00:00.000001Z"},
    {"2024-01-01T00:00:00.000000001Z", {2024, 1, 1, 0, 0, 0, 1, 0}, "2024-01-01T00:00:00.000000001Z"},
    {"2024-06-30T12:34:56.123456789+05:30", {2024, 6, 30, 12, 34, 56, 123456789, 19800},
     "2024-06-30T12:34:56.123456789+05:30"},
    // Digits past the ninth are dropped, not rounded.
    {"2024-01-01T00:00:00.1234567890Z", {2024, 1, 1, 0, 0, 0, 123456789, 0}, "2024-01-01T00:00:00.123456789Z"},
    {"2024-01-01T23:59:59.99999999999999999999999999-01:00", {2024, 1, 1, 23, 59, 59, 999999999, -3600},
     "2024-01-01T23:59:59.999999999-01:00"},
    {"2024-01-01T00:00:00.0000000009z", {2024, 1, 1, 0, 0, 0, 0, 0}, "2024-01-01T00:00:00Z"},
    {"0000-01-01T00:00:00Z", {0, 1, 1, 0, 0, 0, 0, 0}, "0000-01-01T00:00:00Z"},
    {"0000-02-29T00:00:00Z", {0, 2, 29, 0, 0, 0, 0, 0}, "0000-02-29T00:00:00Z"},
    {"9999-12-31T23:59:59.999999999+23:59", {9999, 12, 31, 23, 59, 59, 999999999, 86340},
     "9999-12-31T23:59:59.999999999+23:59"},
    {"0001-01-01T00:00:00-23:59", {1, 1, 1, 0, 0, 0, 0, -86340}, "0001-01-01T00:00:00-23:59"},
};

TEST(Rfc3339Parse, ParsesValidTableAndFormatsCanonically) {
    for (const auto& c : kValid) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        const auto parsed = rfc3339::parse(c.input);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        // Comparing the whole DateTime checks every field, including nanosecond and
        // offset_seconds.
        EXPECT_EQ(*parsed, c.expected);
        const auto formatted = rfc3339::format(*parsed);
        ASSERT_TRUE(formatted.has_value()) << formatted.error().message;
        EXPECT_EQ(*formatted, c.formatted);
        // Only the value has to survive a reparse, not the input text. Inputs such as "-00:00" or
        // ".000" change spelling once formatted.
        const auto reparsed = rfc3339::parse(*formatted);
        ASSERT_TRUE(reparsed.has_value()) << reparsed.error().message;
        EXPECT_EQ(*reparsed, *parsed);
    }
}

// One input parse() must reject, with its exact error message.
struct InvalidCase {
    std::string_view input;
    std::string_view error;
};

// Positions are zero-based byte offsets of the first mismatch. "24-01-01…" fails at position 2
// because the year needs four digits and '-' is the third byte. Days are checked against the month
// and leap year: 2024 is leap, while 1900 is divisible by 100 but not 400 and is not. Offset hours
// stop at 23 and minutes at 59.
const InvalidCase kInvalid[] = {
    {"", "empty string, expected an RFC 3339 date-time"},
    {"2023-02-29T00:00:00Z", "day 29 is out of range for 2023-02 (01-28)"},
    {"1900-02-29T00:00:00Z", "day 29 is out of range for 1900-02 (01-28)"},
    {"2024-02-30T00:00:00Z", "day 30 is out of range for 2024-02 (01-29)"},
    {"2024-04-31T00:00:00Z", "day 31 is out of range for 2024-04 (01-30)"},
    {"2024-01-32T00:00:00Z", "day 32 is out of range for 2024-01 (01-31)"},
    {"2024-01-00T00:00:00Z", "day 00 is out of range for 2024-01 (01-31)"},
    {"2024-00-01T00:00:00Z", "month 00 is out of range (01-12)"},
    {"2024-13-01T00:00:00Z", "month 13 is out of range (01-12)"},
    {"2024-01-01T24:00:00Z", "hour 24 is out of range (00-23)"},
    {"2024-01-01T23:60:00Z", "minute 60 is out of range (00-59)"},
    {"2024-01-01T23:59:61Z", "second 61 is out of range (00-60)"},
    {"2024-01-01T00:00:00+24:00", "offset hour 24 is out of range (00-23)"},
    {"2024-01-01T00:00:00+05:60", "offset minute 60 is out of range (00-59)"},
    {"2024-01-01T00:00:00", "expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') at position 19, found end of input"},
    {"2024-01-01T00:00:00,5Z",
     "expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') at position 19, found character ','"},
    {"2024-01-01T00:00:00 Z", "expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') at position 19, found character ' '"},
    {"2024-01-01T00:00:00.Z",
     "expected a digit of the fractional seconds after '.' at position 20, found character 'Z'"},
    {"2024-01-01T00:00:00+0530", "expected ':' after the offset hour at position 22, found character '3'"},
    {"2024-01-01T00:00:00+05", "expected ':' after the offset hour at position 22, found end of input"},
    {"2024-01-01T00:00:00+5:30", "expected a 2-digit offset hour at position 21, found character ':'"},
    {"2024-01-01T00:00:00Zjunk", "unexpected character 'j' after the UTC offset at position 20"},
    {"2024-01-01T00:00:00Z ", "unexpected character ' ' after the UTC offset at position 20"},
    {"2024-01-01T00:00:00+01:00Z", "unexpected character 'Z' after the UTC offset at position 25"},
    {"2024-01-01", "expected 'T', 't' or a space between date and time at position 10, found end of input"},
    {"2024-01-01X00:00:00Z",
     "expected 'T', 't' or a space between date and time at position 10, found character 'X'"},
    {"2024-01-01  00:00:00Z", "expected a 2-digit hour at position 11, found character ' '"},
    {"2024-01-01T00:00Z", "expected ':' after the minute at position 16, found character 'Z'"},
    {"2024-01-01T0:00:00Z", "expected a 2-digit hour at position 12, found character ':'"},
    {"24-01-01T00:00:00Z", "expected a 4-digit year at position 2, found character '-'"},
    {"+2024-01-01T00:00:00Z", "expected a 4-digit year at position 0, found character '+'"},
    {"12024-01-01T00:00:00Z", "expected '-' after the year at position 4, found character '4'"},
    {"2024-1-01T00:00:00Z", "expected a 2-digit month at position 6, found character '-'"},
    {"2024/01/01T00:00:00Z", "expected '-' after the year at position 4, found character '/'"},
    {" 2024-01-01T00:00:00Z", "expected a 4-digit year at position 0, found character ' '"},
    {"2024-01-01T00:00:00\xC3\xA9",
     "expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') at position 19, found character '\\xC3'"},
    {"2024-01-01T00:00:00Z\0"sv, "unexpected character '\\x00' after the UTC offset at position 20"},
};

TEST(Rfc3339Parse, RejectsInvalidTable) {
    for (const auto& c : kInvalid) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        const auto parsed = rfc3339::parse(c.input);
        // ASSERT returns from the whole test, so parsed.error() is never read on a successful
        // result.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.error);
    }
}

// A DateTime to format and the exact text expected, or empty when format() must fail.
struct FormatCase {
    DateTime value;
    std::string_view expected;  // "" when formatting must fail
};

// Rows with "" expect format() to fail in these cases: a year outside 0000-9999, an offset of a
// full day or more either way, and an offset that is not a whole number of minutes, as with 3601
// or -30. A small negative offset keeps its sign: -60 gives "-00:01", and -(5*3600+30*60) = -19800
// gives "-05:30". Years are zero-padded to four digits, so 5 prints "0005".
const FormatCase kFormat[] = {
    {{2024, 1, 2, 3, 4, 5, 0, 0}, "2024-01-02T03:04:05Z"},
    {{2024, 1, 2, 3, 4, 5, 500000000, 0}, "2024-01-02T03:04:05.5Z"},
    {{2024, 1, 2, 3, 4, 5, 123456789, 0}, "2024-01-02T03:04:05.123456789Z"},
    {{2024, 1, 2, 3, 4, 5, 1000, 0}, "2024-01-02T03:04:05.000001Z"},
    {{2024, 1, 2, 3, 4, 5, 120000000, 0}, "2024-01-02T03:04:05.12Z"},
    {{2024, 1, 2, 3, 4, 5, 0, -(5 * 3600 + 30 * 60)}, "2024-01-02T03:04:05-05:30"},
    {{2024, 1, 2, 3, 4, 5, 0, 3600}, "2024-01-02T03:04:05+01:00"},
    {{2024, 1, 2, 3, 4, 5, 0, 60}, "2024-01-02T03:04:05+00:01"},
    {{2024, 1, 2, 3, 4, 5, 0, -60}, "2024-01-02T03:04:05-00:01"},
    {{2024, 1, 2, 3, 4, 5, 0, 86340}, "2024-01-02T03:04:05+23:59"},
    {{2024, 1, 2, 3, 4, 5, 0, -86340}, "2024-01-02T03:04:05-23:59"},
    {{5, 6, 7, 8, 9, 10, 0, 0}, "0005-06-07T08:09:10Z"},
    {{0, 1, 1, 0, 0, 0, 0, 0}, "0000-01-01T00:00:00Z"},
    {{9999, 12, 31, 23, 59, 60, 0, 0}, "9999-12-31T23:59:60Z"},
    {{10000, 1, 1, 0, 0, 0, 0, 0}, ""},
    {{-1, 12, 31, 0, 0, 0, 0, 0}, ""},
    {{std::numeric_limits<std::int32_t>::min(), 1, 1, 0, 0, 0, 0, 0}, ""},
    {{2024, 1, 1, 0, 0, 0, 0, 86400}, ""},
    {{2024, 1, 1, 0, 0, 0, 0, -86400}, ""},
    {{2024, 1, 1, 0, 0, 0, 0, std::numeric_limits<std::int32_t>::min()}, ""},
    {{2024, 1, 1, 0, 0, 0, 0, 3601}, ""},
    {{2024, 1, 1, 0, 0, 0, 0, -30}, ""},
};

TEST(Rfc3339Format, FormatsTable) {
    for (const auto& c : kFormat) {
        // PrintToString uses the PrintTo overload above, so the trace shows the fields of the
        // failing row.
        SCOPED_TRACE(testing::PrintToString(c.value));
        const auto formatted = rfc3339::format(c.value);
        if (c.expected.empty()) {
            // The streamed text shows what was produced where failure was expected.
            ASSERT_FALSE(formatted.has_value()) << *formatted;
            // Every failure row expects the same message, whatever the cause.
            EXPECT_EQ(formatted.error().message, "Failed to format date");
            continue;
        }
        ASSERT_TRUE(formatted.has_value()) << formatted.error().message;
        EXPECT_EQ(*formatted, c.expected);
        const auto reparsed = rfc3339::parse(*formatted);
        ASSERT_TRUE(reparsed.has_value()) << reparsed.error().message;
        // The reparse must return the exact original value. The successful rows avoid spellings
        // that normalize, since an offset of 0 prints only as 'Z'.
        EXPECT_EQ(*reparsed, c.value);
    }
}

}  // namespace
