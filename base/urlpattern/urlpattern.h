// URL patterns after the WHATWG URL Pattern Standard (https://urlpattern.spec.whatwg.org/).
//
// A UrlPattern is compiled once from a constructor string ("https://app.harlume.com/*") or from a
// UrlPatternInit, and then tested against URLs. Strings are UTF-8; invalid UTF-8 is read as U+FFFD, as the
// standard's USVString arguments are. Nothing here throws: failures (the standard's TypeErrors) are Error values.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace url {
class Url;
}

namespace urlpattern {

struct Error {
    std::string message;
};

// The standard's URLPatternInit dictionary; an absent member is nullopt.
struct UrlPatternInit {
    std::optional<std::string> protocol{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};
    std::optional<std::string> hostname{};
    std::optional<std::string> port{};
    std::optional<std::string> pathname{};
    std::optional<std::string> search{};
    std::optional<std::string> hash{};
    std::optional<std::string> base_url{};

    friend bool operator==(const UrlPatternInit&, const UrlPatternInit&) = default;
};

struct Options {
    bool ignore_case = false;
};

// One component of a match: the canonicalized input and its groups in pattern order. A group that took no part
// in the match (an optional group) has no value.
struct ComponentResult {
    std::string input;
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

// What exec() was given: a URL string (and the base URL string after it, when there was one) or an init.
using MatchInput = std::variant<std::string, UrlPatternInit>;

struct UrlPatternResult {
    std::vector<MatchInput> inputs;
    ComponentResult protocol;
    ComponentResult username;
    ComponentResult password;
    ComponentResult hostname;
    ComponentResult port;
    ComponentResult pathname;
    ComponentResult search;
    ComponentResult hash;
};

// The constructor string parser on its own: the components the string names, without defaults or
// canonicalization. Fails on the pattern syntax errors the parser itself detects.
[[nodiscard]] std::expected<UrlPatternInit, Error> parse_constructor_string(std::string_view text);

class UrlPattern {
public:
    [[nodiscard]] static std::expected<UrlPattern, Error> create(std::string_view constructor_string,
                                                                 std::optional<std::string_view> base_url = {},
                                                                 Options options = {});
    [[nodiscard]] static std::expected<UrlPattern, Error> create(const UrlPatternInit& init, Options options = {});

    [[nodiscard]] bool test(const url::Url& url) const;
    // Error: the init form was given a base URL (the standard's TypeError), or a match was too complex to finish.
    // A string that does not parse as a URL is no match, not an error.
    [[nodiscard]] std::expected<bool, Error> test(std::string_view input,
                                                  std::optional<std::string_view> base_url = {}) const;
    [[nodiscard]] std::expected<bool, Error> test(const UrlPatternInit& input,
                                                  std::optional<std::string_view> base_url = {}) const;

    [[nodiscard]] std::expected<std::optional<UrlPatternResult>, Error> exec(const url::Url& url) const;
    [[nodiscard]] std::expected<std::optional<UrlPatternResult>, Error> exec(
        std::string_view input, std::optional<std::string_view> base_url = {}) const;
    [[nodiscard]] std::expected<std::optional<UrlPatternResult>, Error> exec(
        const UrlPatternInit& input, std::optional<std::string_view> base_url = {}) const;

    // Each component's pattern string, as the standard generates it.
    [[nodiscard]] const std::string& protocol() const;
    [[nodiscard]] const std::string& username() const;
    [[nodiscard]] const std::string& password() const;
    [[nodiscard]] const std::string& hostname() const;
    [[nodiscard]] const std::string& port() const;
    [[nodiscard]] const std::string& pathname() const;
    [[nodiscard]] const std::string& search() const;
    [[nodiscard]] const std::string& hash() const;
    [[nodiscard]] bool has_regexp_groups() const;

    struct Compiled;

private:
    explicit UrlPattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const Compiled> compiled_;  // immutable, so copies share it
};

}  // namespace urlpattern
