// RFC 3339 date-times ("2024-05-01T12:30:00.25+02:00"): a calendar date and time of day with a UTC offset.
//
// parse() takes the RFC's date-time production ("T" may also be "t" or a single space, "Z" also "z") and never
// throws: bad input gives an Error value. Fractional seconds may have any number of digits (at least one); the
// first nine are kept as nanoseconds and the rest dropped, not rounded. A leap second (second 60) is accepted and
// kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rfc3339 {

struct Error {
    std::string message;
};

// The fields are as written, in the time zone of the offset; nothing is normalized to UTC. The types are wider
// than RFC 3339 allows (e.g. year 10000, an offset with seconds), for which format() fails.
struct DateTime {
    std::int32_t year = 0;
    std::uint8_t month = 1;   // 1-12
    std::uint8_t day = 1;     // 1-31
    std::uint8_t hour = 0;    // 0-23
    std::uint8_t minute = 0;  // 0-59
    std::uint8_t second = 0;  // 0-60, 60 being a leap second
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;  // local time minus UTC

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

[[nodiscard]] std::expected<DateTime, Error> parse(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds without trailing zeros when they are not zero, then "Z"
// for a zero offset or "+HH:MM" / "-HH:MM". Fails with "Failed to format date" for a year outside 0-9999 or an
// offset that is 24 hours or more or not a whole number of minutes. The other fields are written as they are.
[[nodiscard]] std::expected<std::string, Error> format(const DateTime& value);

}  // namespace rfc3339
