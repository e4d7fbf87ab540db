/*
 * Parses and formats RFC 3339 date-times. parse() runs a single-use Parser that moves one cursor
 * through the date, the date-time separator, the time, an optional fraction and the UTC offset,
 * checking each field's range as soon as it is read and returning an Error that names the field,
 * the position and the character found. format() writes a DateTime back in one spelling, with an
 * upper-case 'T', 'Z' for a zero offset and a fraction without trailing zeros, so that the
 * formatted text parses to the same value.
 */
#include "base/time/rfc3339.h"

#include <utility>

namespace rfc3339 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not, and year 0 counts as one.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int year, unsigned month) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Requires month 1 to 12, which run() checks before asking; February of a leap year gives 29.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// At least `width` decimal digits, zero-padded on the left.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    // Wider values are not truncated: width 2 and value 123 give "123".
    std::string digits = std::to_string(value);
    if (digits.size() < width) {
        out.append(width - digits.size(), '0');
    }
    out += digits;
}

std::string padded(std::uint64_t value, std::size_t width) {
    std::string out;
    append_padded(out, value, width);
    return out;
}

// Printable ASCII as is, anything else as \xNN, so that messages stay readable for binary input.
std::string quote(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        return std::string{'\'', c, '\''};
    }
    constexpr std::string_view hex = "0123456789ABCDEF";
    return std::string{'\'', '\\', 'x', hex[byte >> 4], hex[byte & 0xf], '\''};
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Each field's range is checked right after it is read, so the day check already knows the
    // year and month.
    std::expected<DateTime, Error> run() {
        if (text_.empty()) {
            return fail("empty string, expected an RFC 3339 date-time");
        }
        DateTime v;

        // full-date
        auto year = digits(4, "year");
        if (!year) {
            return std::unexpected(std::move(year.error()));
        }
        // Exactly four digits are read, so the year is 0 to 9999 and the cast cannot overflow.
        v.year = static_cast<std::int32_t>(*year);
        if (auto sep = expect('-', "after the year"); !sep) {
            return std::unexpected(std::move(sep.error()));
        }
        auto month = digits(2, "month");
        if (!month) {
            return std::unexpected(std::move(month.error()));
        }
        if (*month < 1 || *month > 12) {
            return fail("month " + padded(*month, 2) + " is out of range (01-12)");
        }
        v.month = static_cast<std::uint8_t>(*month);
        if (auto sep = expect('-', "after the month"); !sep) {
            return std::unexpected(std::move(sep.error()));
        }
        auto day = digits(2, "day");
        if (!day) {
            return std::unexpected(std::move(day.error()));
        }
        // The day is checked against its own month and year: 2023-02-29 fails with "(01-28)",
        // 2024-02-29 is accepted.
        const unsigned last_day = days_in_month(v.year, v.month);
        if (*day < 1 || *day > last_day) {
            return fail("day " + padded(*day, 2) + " is out of range for " + padded(*year, 4) + "-" +
                        padded(*month, 2) + " (01-" + std::to_string(last_day) + ")");
        }
        v.day = static_cast<std::uint8_t>(*day);

        // The separator may be 'T', 't' or a space; it is not stored, and format() always writes
        // 'T'.
        if (pos_ >= text_.size() || (text_[pos_] != 'T' && text_[pos_] != 't' && text_[pos_] != ' ')) {
            return fail("expected 'T', 't' or a space between date and time " + where() + ", found " + found());
        }
        ++pos_;

        // partial-time
        auto hour = digits(2, "hour");
        if (!hour) {
            return std::unexpected(std::move(hour.error()));
        }
        if (*hour > 23) {
            return fail("hour " + padded(*hour, 2) + " is out of range (00-23)");
        }
        v.hour = static_cast<std::uint8_t>(*hour);
        if (auto sep = expect(':', "after the hour"); !sep) {
            return std::unexpected(std::move(sep.error()));
        }
        auto minute = digits(2, "minute");
        if (!minute) {
            return std::unexpected(std::move(minute.error()));
        }
        if (*minute > 59) {
            return fail("minute " + padded(*minute, 2) + " is out of range (00-59)");
        }
        v.minute = static_cast<std::uint8_t>(*minute);
        if (auto sep = expect(':', "after the minute"); !sep) {
            return std::unexpected(std::move(sep.error()));
        }
        auto second = digits(2, "second");
        if (!second) {
            return std::unexpected(std::move(second.error()));
        }
        // Second 60 is accepted at any date and time; no table of leap seconds is consulted.
        if (*second > 60) {
            return fail("second " + padded(*second, 2) + " is out of range (00-60)");
        }
        v.second = static_cast<std::uint8_t>(*second);

        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            auto nanosecond = fraction();
            if (!nanosecond) {
                return std::unexpected(std::move(nanosecond.error()));
            }
            v.nanosecond = *nanosecond;
        }

        // time-offset
        if (pos_ < text_.size() && (text_[pos_] == 'Z' || text_[pos_] == 'z')) {
            ++pos_;
        } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            const bool negative = text_[pos_] == '-';
            ++pos_;
            auto offset_hour = digits(2, "offset hour");
            if (!offset_hour) {
                return std::unexpected(std::move(offset_hour.error()));
            }
            if (*offset_hour > 23) {
                return fail("offset hour " + padded(*offset_hour, 2) + " is out of range (00-23)");
            }
            if (auto sep = expect(':', "after the offset hour"); !sep) {
                return std::unexpected(std::move(sep.error()));
            }
            auto offset_minute = digits(2, "offset minute");
            if (!offset_minute) {
                return std::unexpected(std::move(offset_minute.error()));
            }
            if (*offset_minute > 59) {
                return fail("offset minute " + padded(*offset_minute, 2) + " is out of range (00-59)");
            }
            // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, stored as -19800; the largest offset
            // parsed is 23:59, 86340 seconds.
            const auto offset = static_cast<std::int32_t>(*offset_hour * 3600 + *offset_minute * 60);
            v.offset_seconds = negative ? -offset : offset;
        } else {
            return fail("expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') " + where() + ", found " + found());
        }

        // Any text after the offset fails the parse rather than being ignored.
        if (pos_ < text_.size()) {
            return fail("unexpected character " + quote(text_[pos_]) + " after the UTC offset " + where());
        }
        return v;
    }

private:
    static std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

    std::string found() const {
        return pos_ < text_.size() ? "character " + quote(text_[pos_]) : std::string("end of input");
    }

    std::string where() const { return "at position " + std::to_string(pos_); }

    // Reads exactly `count` digits, so a short field such as the month in "2024-1-05" fails; four
    // digits give at most 9999, which fits in unsigned.
    std::expected<unsigned, Error> digits(std::size_t count, const std::string& field) {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
                return fail("expected a " + std::to_string(count) + "-digit " + field + " " + where() + ", found " +
                            found());
            }
            value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
        }
        return value;
    }

    std::expected<void, Error> expect(char c, const std::string& context) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return {};
        }
        return fail(std::string("expected ") + quote(c) + " " + context + " " + where() + ", found " + found());
    }

    // The digits after ".", as nanoseconds: digits past the ninth are read and dropped.
    std::expected<std::uint32_t, Error> fraction() {
        std::uint32_t value = 0;
        std::size_t count = 0;
        const std::size_t first = pos_;
        for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
            if (count < 9) {
                value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
                ++count;
            }
        }
        if (pos_ == first) {
            return fail("expected a digit of the fractional seconds after '.' " + where() + ", found " + found());
        }
        // Scales a short fraction up to nine digits: ".5" gives 500000000.
        for (; count < 9; ++count) {
            value *= 10;
        }
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<DateTime, Error> parse(std::string_view text) { return Parser(text).run(); }

std::expected<std::string, Error> format(const DateTime& value) {
    // Rejects what the four-digit year and the "+HH:MM" offset cannot spell: negative or
    // five-digit years, offsets of a day or more, and offsets with leftover seconds.
    constexpr std::int32_t day_seconds = 24 * 3600;
    if (value.year < 0 || value.year > 9999 || value.offset_seconds <= -day_seconds ||
        value.offset_seconds >= day_seconds || value.offset_seconds % 60 != 0) {
        return std::unexpected(Error{"Failed to format date"});
    }
    std::string out;
    // 35 is the longest output: 19 characters of date and time, a dot with nine digits, and a
    // six-character offset.
    out.reserve(35);
    append_padded(out, static_cast<std::uint64_t>(value.year), 4);
    out += '-';
    append_padded(out, value.month, 2);
    out += '-';
    append_padded(out, value.day, 2);
    out += 'T';
    append_padded(out, value.hour, 2);
    out += ':';
    append_padded(out, value.minute, 2);
    out += ':';
    append_padded(out, value.second, 2);
    // A zero fraction is left out entirely, so "12:00:00.000Z" formats as "12:00:00Z".
    if (value.nanosecond != 0) {
        out += '.';
        append_padded(out, value.nanosecond, 9);
        // Drops the trailing zeros of the nine padded digits: 500000000 becomes ".5". The value is
        // not zero, so a non-zero digit is always found and the dot stays.
        out.erase(out.find_last_not_of('0') + 1);
    }
    // An input offset of "-00:00" or "+00:00" is stored as zero and formats as "Z".
    if (value.offset_seconds == 0) {
        out += 'Z';
    } else {
        out += value.offset_seconds < 0 ? '-' : '+';
        const auto magnitude =
            static_cast<std::uint32_t>(value.offset_seconds < 0 ? -value.offset_seconds : value.offset_seconds);
        append_padded(out, magnitude / 3600, 2);
        out += ':';
        // A magnitude of 19800 seconds prints as "05" hours and 19800 % 3600 / 60 = 30 minutes.
        append_padded(out, magnitude % 3600 / 60, 2);
    }
    return out;
}

}  // namespace rfc3339
