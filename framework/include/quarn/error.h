// Errors of the framework: values with a displayable text; fatal() for broken invariants.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

namespace quarn {

struct Error {
    std::string message;

    [[nodiscard]] const std::string& to_string() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Writes "<file>:<line>: <message>" and, when a cause is given, ": <cause>" to standard error, then aborts:
// no clean-up or exit handler runs.
[[noreturn]] void fatal(std::string_view message, std::string_view cause = {},
                        std::source_location location = std::source_location::current());

}  // namespace quarn
