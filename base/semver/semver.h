// Semantic versions after semver.org 2.0.0, with Harlume's ordering.
//
// Parsing is strict (no "v" prefix, no whitespace) and never throws: bad input gives an Error value.
// The ordering differs from plain semver precedence in one way: build metadata counts, so two versions
// compare equal only when they are equal in every part and to_string() gives the same text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct Error {
    std::string message;
};

// One dot-separated identifier of the pre-release part: numeric (digits only) or alphanumeric.
struct Identifier {
    std::string text;

    [[nodiscard]] bool is_numeric() const;
    friend bool operator==(const Identifier&, const Identifier&) = default;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<Identifier> pre;     // after "-"; empty for a release
    std::vector<std::string> build;  // after "+"; leading zeros are kept

    // major.minor.patch, then "-" and the pre-release identifiers, then "+" and the build identifiers.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Version&, const Version&) = default;
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

[[nodiscard]] std::expected<Version, Error> parse(std::string_view text);

// The same ordering as operator<=>:
//  1. major, minor, patch as numbers;
//  2. a release ranks above the same version with pre-release identifiers; pre-release lists compare
//     identifier by identifier (numeric by value and below alphanumeric, alphanumeric in ASCII order),
//     and a list that is a prefix of the other ranks lower;
//  3. then the build identifiers, the same way, where of two numeric identifiers with the same value the one
//     with more leading zeros ranks higher (so 1.0.0 < 1.0.0+1 < 1.0.0+001 < 1.0.0+2).
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace semver
