/*
 * Parses and orders semantic versions. parse() runs a single-use Parser whose one cursor walks the
 * major, minor and patch numbers, then an optional '-' list and an optional '+' list, failing at
 * the first bad character with a message that quotes it and gives its position. compare() orders
 * the three numbers, puts a release above its pre-releases, then compares the pre-release and
 * build lists through one identifier comparison that handles numeric identifiers of any length.
 */
#include "base/semver/semver.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// The empty string is not numeric, so an empty identifier never takes the numeric branch of the
// comparison.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

// Printable ASCII as is, anything else as \xNN, so that messages stay readable for binary input.
std::string quote(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        return std::string{'\'', c, '\''};
    }
    constexpr std::string_view hex = "0123456789ABCDEF";
    // A byte such as 0x1F is shown as '\x1F'.
    return std::string{'\'', '\\', 'x', hex[byte >> 4], hex[byte & 0xf], '\''};
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // The parts are read strictly in order; each step starts where the previous one left pos_, and
    // the first error is returned as is.
    std::expected<Version, Error> run() {
        if (text_.empty()) {
            return fail("empty string, expected a semver version");
        }
        Version v;
        auto major = number("major");
        if (!major) {
            return std::unexpected(std::move(major.error()));
        }
        v.major = *major;
        if (auto dot = dot_after("major"); !dot) {
            return std::unexpected(std::move(dot.error()));
        }
        auto minor = number("minor");
        if (!minor) {
            return std::unexpected(std::move(minor.error()));
        }
        v.minor = *minor;
        if (auto dot = dot_after("minor"); !dot) {
            return std::unexpected(std::move(dot.error()));
        }
        auto patch = number("patch");
        if (!patch) {
            return std::unexpected(std::move(patch.error()));
        }
        v.patch = *patch;

        // A pre-release part can follow only the patch number, and a build part can follow either,
        // so "1.0.0+b-a" reads "b-a" as one build identifier.
        if (pos_ < text_.size() && text_[pos_] == '-') {
            ++pos_;
            auto pre = identifiers(Part::PreRelease);
            if (!pre) {
                return std::unexpected(std::move(pre.error()));
            }
            for (auto& id : *pre) {
                v.pre.push_back(Identifier{std::move(id)});
            }
        }
        if (pos_ < text_.size() && text_[pos_] == '+') {
            ++pos_;
            auto build = identifiers(Part::Build);
            if (!build) {
                return std::unexpected(std::move(build.error()));
            }
            v.build = std::move(*build);
        }
        // The identifier lists run to the end or fail, so anything left follows the patch number.
        if (pos_ < text_.size()) {
            return fail("unexpected character " + quote(text_[pos_]) + " after patch version number");
        }
        return v;
    }

private:
    enum class Part { PreRelease, Build };

    static std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

    std::string found() const {
        return pos_ < text_.size() ? "character " + quote(text_[pos_]) : std::string("end of input");
    }

    std::string where() const {
        return pos_ < text_.size() ? "at position " + std::to_string(pos_) : std::string("at end of input");
    }

    // Reads one or more digits; "0" is accepted but "01" is rejected, and a missing number reports
    // either end of input or the character found.
    std::expected<std::uint64_t, Error> number(const std::string& part) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == start) {
            if (pos_ == text_.size()) {
                return fail("expected " + part + " version number, found end of input");
            }
            return fail("expected " + part + " version number " + where() + ", found " + found());
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        if (digits.size() > 1 && digits.front() == '0') {
            return fail("invalid leading zero in " + part + " version number");
        }
        std::uint64_t value = 0;
        for (const char c : digits) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Checks before multiplying, so the value never wraps: "18446744073709551615" fits
            // exactly, and one more in the last digit fails.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return fail(part + " version number is too large (does not fit in 64 bits)");
            }
            value = value * 10 + digit;
        }
        return value;
    }

    std::expected<void, Error> dot_after(const std::string& part) {
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            return {};
        }
        return fail("unexpected " + found() + " after " + part + " version number, expected '.'");
    }

    // Dot-separated identifiers up to the end, or up to "+" for the pre-release part.
    std::expected<std::vector<std::string>, Error> identifiers(Part part) {
        // Only the pre-release list treats '+' as a separator, so a '+' inside build metadata is
        // an unexpected character.
        const std::string name = part == Part::PreRelease ? "pre-release" : "build";
        std::vector<std::string> result;
        while (true) {
            const std::size_t start = pos_;
            while (pos_ < text_.size() && is_identifier_char(text_[pos_])) {
                ++pos_;
            }
            const bool at_end = pos_ == text_.size();
            const bool at_separator =
                !at_end && (text_[pos_] == '.' || (part == Part::PreRelease && text_[pos_] == '+'));
            if (!at_end && !at_separator) {
                return fail("unexpected character " + quote(text_[pos_]) + " in " + name + " identifier " + where());
            }
            // Catches "1.0.0-", "1.0.0-a..b" and "1.0.0-a." as an empty identifier.
            if (pos_ == start) {
                return fail("empty " + name + " identifier " + where());
            }
            std::string id(text_.substr(start, pos_ - start));
            // Only numeric pre-release identifiers reject leading zeros; "01" is alphanumeric-free
            // digits and fails, while "0a" and build "001" are kept.
            if (part == Part::PreRelease && id.size() > 1 && id.front() == '0' && all_digits(id)) {
                // Moves the cursor back so that the message points at the start of the identifier:
                // "1.0.0-01" reports position 6.
                pos_ = start;
                return fail("invalid leading zero in numeric pre-release identifier \"" + id + "\" " + where());
            }
            result.push_back(std::move(id));
            // Stops on a '+' without consuming it, so run() sees it and starts the build part.
            if (at_end || text_[pos_] != '.') {
                return result;
            }
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Numeric identifiers compare by value, by their digits without leading zeros (length first, then text), so
// that any size works; of two equal values the one with more leading zeros ranks higher. Valid pre-release
// identifiers have no leading zeros, so the tie-break only matters for build metadata.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        const auto strip = [](std::string_view s) {
            // "000" and "0" both strip to the empty string and so have equal value.
            const auto first = s.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view{} : s.substr(first);
        };
        const std::string_view a_value = strip(a);
        const std::string_view b_value = strip(b);
        // A shorter stripped string is a smaller number, so "9" ranks below "10" without
        // converting, whatever the length.
        if (const auto c = a_value.size() <=> b_value.size(); c != 0) {
            return c;
        }
        if (const auto c = a_value <=> b_value; c != 0) {
            return c;
        }
        // Equal values fall back to the full length: "1" ranks below "001".
        return a.size() <=> b.size();
    }
    if (a_numeric != b_numeric) {
        // Numeric identifiers rank below alphanumeric ones, so "1" < "alpha".
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Plain byte order, so upper case sorts first: "Beta" < "alpha".
    return a <=> b;
}

template <typename T, typename Text>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b, Text text) {
    // Compares element by element; when one list is a prefix of the other the shorter ranks lower,
    // so ["alpha"] < ["alpha", "1"].
    return std::lexicographical_compare_three_way(
        a.begin(), a.end(), b.begin(), b.end(),
        [&](const T& x, const T& y) { return compare_identifiers(text(x), text(y)); });
}

}  // namespace

bool Identifier::is_numeric() const { return all_digits(text); }

// Prints exactly the parsed identifiers with their separators, so any parsed text prints back
// unchanged: "1.2.3-rc.1+001" gives "1.2.3-rc.1+001".
std::string Version::to_string() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += pre[i].text;
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        out += i == 0 ? '+' : '.';
        out += build[i];
    }
    return out;
}

std::expected<Version, Error> parse(std::string_view text) { return Parser(text).run(); }

std::strong_ordering compare(const Version& a, const Version& b) {
    if (const auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (const auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (const auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    // Only when exactly one side has pre-release identifiers: 1.0.0 ranks above 1.0.0-alpha.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (const auto c = compare_lists(a.pre, b.pre, [](const Identifier& id) -> std::string_view { return id.text; });
        c != 0) {
        return c;
    }
    // Build metadata breaks the last tie, so 1.0.0+a and 1.0.0+b never compare equal.
    return compare_lists(a.build, b.build, [](const std::string& id) -> std::string_view { return id; });
}

std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}  // namespace semver
