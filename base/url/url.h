// A URL parser and serializer after the WHATWG URL Standard (https://url.spec.whatwg.org/).
//
// Url is the standard's URL record plus the accessors of its URL API (href, protocol, username, ...).
// Parsing never throws and never aborts: bad input gives an Error value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

// The standard's failures are one kind ("validation error that is fatal"); the text says which step gave up.
struct Error {
    std::string message;
};

// States of the basic URL parser that may be given as a state override (the URL API setters and URL Pattern's
// canonicalization use them).
enum class State {
    SchemeStart,
    Scheme,
    Host,
    Hostname,
    Port,
    PathStart,
    Query,
    Fragment,
};

class Url {
public:
    // The basic URL parser on `input`, against `base` when given.
    [[nodiscard]] static std::expected<Url, Error> parse(std::string_view input, const Url* base = nullptr);
    [[nodiscard]] static std::expected<Url, Error> parse(std::string_view input, std::string_view base);
    [[nodiscard]] static bool can_parse(std::string_view input, const Url* base = nullptr);

    // Runs the basic URL parser on `input` with this record as url and `state` as state override.
    // On failure the record is left as it was.
    [[nodiscard]] std::expected<void, Error> parse_with_override(std::string_view input, State state);

    // The URL record.
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& username_raw() const { return username_; }
    [[nodiscard]] const std::string& password_raw() const { return password_; }
    // Serialized host (domain, "[v6]" or dotted IPv4, opaque host, or empty host); nullopt when the URL has none.
    [[nodiscard]] const std::optional<std::string>& host_raw() const { return host_; }
    [[nodiscard]] std::optional<std::uint16_t> port_number() const { return port_; }
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_.has_value(); }
    [[nodiscard]] const std::vector<std::string>& path_segments() const { return path_; }
    [[nodiscard]] const std::optional<std::string>& query_raw() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment_raw() const { return fragment_; }
    [[nodiscard]] bool is_special() const;
    [[nodiscard]] bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

    // The URL API's getters, as the standard defines them.
    [[nodiscard]] std::string href() const;      // the URL serializer
    [[nodiscard]] std::string origin() const;    // ASCII serialization of the origin ("null" for an opaque origin)
    [[nodiscard]] std::string protocol() const;  // scheme + ":"
    [[nodiscard]] std::string username() const;
    [[nodiscard]] std::string password() const;
    [[nodiscard]] std::string host() const;      // hostname, then ":" and port when there is a port
    [[nodiscard]] std::string hostname() const;  // "" when there is no host
    [[nodiscard]] std::string port() const;      // "" when there is no port
    [[nodiscard]] std::string pathname() const;
    [[nodiscard]] std::string search() const;    // "" or "?" + query
    [[nodiscard]] std::string hash() const;      // "" or "#" + fragment

    // The URL API's setters; they follow the standard, including its silent no-ops.
    void set_href(std::string_view value);  // leaves the URL unchanged when value does not parse
    void set_protocol(std::string_view value);
    void set_username(std::string_view value);
    void set_password(std::string_view value);
    void set_host(std::string_view value);
    void set_hostname(std::string_view value);
    void set_port(std::string_view value);
    void set_pathname(std::string_view value);
    void set_search(std::string_view value);
    void set_hash(std::string_view value);

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    friend class Parser;
};

// The standard's default port of a special scheme ("http" -> 80, ...); nullopt for other schemes.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

// Percent-encode sets of the standard.
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// UTF-8 percent-encode every byte of `input` that is in `set` (bytes >= 0x80 always are).
[[nodiscard]] std::string percent_encode(std::string_view input, EncodeSet set);
// Percent-decode (invalid sequences are kept as they are).
[[nodiscard]] std::string percent_decode(std::string_view input);

// Host parsing on its own: the serialized host, or an error.
[[nodiscard]] std::expected<std::string, Error> parse_host(std::string_view input, bool is_opaque);
// domain to ASCII (UTS #46 through libidn2, with the standard's beStrict = false).
[[nodiscard]] std::expected<std::string, Error> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace url
