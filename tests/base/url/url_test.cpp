/*
 * Checks the URL parser against the shared conformance data and against cases written out by hand.
 * The conformance tests read JSON from WPT_DIR through load_json and turn each object case into a
 * mismatch string, which is empty when the case passes. That result is checked against a table of
 * accepted differences, so both a new failure and a listed case that starts passing fail the test.
 * The remaining tests cover URLs the product relies on, error messages, repair of invalid UTF-8,
 * the percent-encode sets, the setters, parse_with_override and the host helpers.
 */
#include "base/url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace {

using url::Url;

// nlohmann::json throws; the throw stays inside this helper.
std::optional<nlohmann::json> load_json(const std::string& name) {
    // Binary mode passes the file's bytes through untranslated.
    std::ifstream in(std::string(WPT_DIR) + "/" + name, std::ios::binary);
    // A missing or unreadable file gives nullopt, which each caller turns into one ASSERT failure
    // naming WPT_DIR.
    if (!in) return std::nullopt;
    try {
        // Parse errors are caught below, so a malformed file also ends as nullopt instead of an
        // exception escaping the test.
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// A missing key or a non-string value such as null reads as an empty string, so callers compare
// against "" in those cases.
std::string field(const nlohmann::json& test, const char* key) {
    const auto it = test.find(key);
    return it != test.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cases of the conformance data this parser answers differently, keyed by input, with the reason.
// Each still has to differ: a case that starts passing must leave the table.
const std::map<std::string, std::string, std::less<>> kUrlTestDataDifferences = {};
// The same rule applies to toascii.json, keyed by the host input. Both tables are empty, so at
// present every mismatch fails its test.
const std::map<std::string, std::string, std::less<>> kToAsciiDifferences = {};

// Compares one urltestdata case; returns a description of the first mismatch, or "" when it passes.
std::string run_url_case(const nlohmann::json& test) {
    const std::string input = field(test, "input");
    // Starts as an error so that a case whose base does not parse ends as a failed parse. For a
    // case that expects failure this counts as a pass; for any other case it is reported as "base
    // did not parse".
    std::expected<Url, url::Error> parsed = std::unexpected(url::Error{"base did not parse"});
    if (test.contains("base") && test["base"].is_string()) {
        auto base = Url::parse(field(test, "base"));
        // The input is resolved against the parsed base, which is passed by pointer.
        if (base) parsed = Url::parse(input, &*base);
    } else {
        parsed = Url::parse(input);
    }
    // A missing "failure" key means the case expects a successful parse.
    const bool expect_failure = test.value("failure", false);
    // Any failure satisfies a case that expects failure, including a failure to parse the base.
    if (expect_failure) return parsed ? "parsed to " + parsed->href() + ", expected failure" : "";
    if (!parsed) return "failed (" + parsed.error().message + "), expected " + field(test, "href");

    // Every getter is evaluated once up front, and mismatches are reported in this array's order,
    // href first.
    struct Getter {
        const char* key;
        std::string value;
    };
    const Getter getters[] = {
        {"href", parsed->href()},         {"protocol", parsed->protocol()}, {"username", parsed->username()},
        {"password", parsed->password()}, {"host", parsed->host()},         {"hostname", parsed->hostname()},
        {"port", parsed->port()},         {"pathname", parsed->pathname()}, {"search", parsed->search()},
        {"hash", parsed->hash()},         {"origin", parsed->origin()},
    };
    for (const auto& [key, value] : getters) {
        if (!test.contains(key)) continue;  // origin is absent for some cases
        // A key whose value is not a string is compared against "", through field.
        if (value != field(test, key)) {
            return std::string(key) + " is \"" + value + "\", expected \"" + field(test, key) + "\"";
        }
    }
    return "";
}

// Runs every object case of urltestdata.json; string entries are comments and are not counted.
TEST(UrlConformance, UrlTestData) {
    const auto data = load_json("urltestdata.json");
    ASSERT_TRUE(data && data->is_array()) << "cannot read urltestdata.json from " << WPT_DIR;
    int total = 0;
    int passed = 0;
    for (const auto& test : *data) {
        if (!test.is_object()) continue;  // comments
        ++total;
        const std::string input = field(test, "input");
        const std::string mismatch = run_url_case(test);
        // Known differences are looked up by input alone, so one entry covers every case with that
        // input, whatever its base.
        const bool known = kUrlTestDataDifferences.contains(input);
        if (mismatch.empty()) {
            ++passed;
            // A listed case that now passes fails here, which keeps stale entries out of the
            // table.
            EXPECT_FALSE(known) << "known difference now passes, remove it from the table: " << input;
        } else {
            EXPECT_TRUE(known) << "input \"" << input << "\" base " << test["base"].dump() << ": " << mismatch;
        }
    }
    // printf writes around gtest's reporting, so the pass count shows even when every expectation
    // holds.
    std::printf("urltestdata: %d/%d passed\n", passed, total);
    // Pins the number of object cases, so a changed data file shows up here instead of silently
    // changing coverage.
    EXPECT_EQ(total, 866);
}

// Checks the host parser on its own against toascii.json.
TEST(UrlConformance, ToAscii) {
    const auto data = load_json("toascii.json");
    ASSERT_TRUE(data && data->is_array()) << "cannot read toascii.json from " << WPT_DIR;
    int total = 0;
    int passed = 0;
    for (const auto& test : *data) {
        if (!test.is_object()) continue;
        ++total;
        const std::string input = field(test, "input");
        // With the second argument false, the host is percent-decoded and lower-cased, as
        // HostParserAndHelpers shows.
        const auto host = url::parse_host(input, false);
        std::string mismatch;
        // A null output means the host must be rejected; any other output is the exact
        // serialization expected.
        if (test["output"].is_null()) {
            if (host) mismatch = "gave \"" + *host + "\", expected failure";
        } else if (!host) {
            mismatch = "failed (" + host.error().message + "), expected \"" + field(test, "output") + "\"";
        } else if (*host != field(test, "output")) {
            mismatch = "gave \"" + *host + "\", expected \"" + field(test, "output") + "\"";
        }
        const bool known = kToAsciiDifferences.contains(input);
        if (mismatch.empty()) {
            ++passed;
            EXPECT_FALSE(known) << "known difference now passes, remove it from the table: " << input;
        } else {
            EXPECT_TRUE(known) << "input \"" << input << "\": " << mismatch;
        }
    }
    std::printf("toascii: %d/%d passed\n", passed, total);
    EXPECT_EQ(total, 47);
}

// URLs the product depends on.
TEST(Url, ProductCases) {
    struct Case {
        const char* input;
        const char* href;
        const char* hostname;
        const char* pathname;
        const char* search;
    };
    // Traced: the first case lower-cases the host. The third percent-encodes braces in the path
    // but leaves them in the query, because the query set does not contain them. The fourth drops
    // :443 because it is the default port for https.
    const Case cases[] = {
        {"https://APP.Harlume.com/x", "https://app.harlume.com/x", "app.harlume.com", "/x", ""},
        {"about:blank", "about:blank", "", "blank", ""},
        {"https://app.harlume.com/{{v}}?a={{b}}", "https://app.harlume.com/%7B%7Bv%7D%7D?a={{b}}", "app.harlume.com",
         "/%7B%7Bv%7D%7D", "?a={{b}}"},
        {"https://app.harlume.com:443/dashboard/inbox?tab=unread#top",
         "https://app.harlume.com/dashboard/inbox?tab=unread#top", "app.harlume.com", "/dashboard/inbox",
         "?tab=unread"},
    };
    for (const auto& c : cases) {
        const auto u = Url::parse(c.input);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->href(), c.href) << c.input;
        EXPECT_EQ(u->hostname(), c.hostname) << c.input;
        EXPECT_EQ(u->pathname(), c.pathname) << c.input;
        EXPECT_EQ(u->search(), c.search) << c.input;
    }
    // about:blank has no host at all, which differs from an empty host. It also has an opaque
    // path, and its origin serializes as "null".
    const auto blank = Url::parse("about:blank");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->host_raw().has_value());
    EXPECT_TRUE(blank->has_opaque_path());
    EXPECT_EQ(blank->origin(), "null");
}

// The messages are compared as exact strings, so rewording an error in the parser breaks this
// test.
TEST(Url, ErrorsCarryAReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.harlume.com:99999/", "invalid port"},
        {"https://[::1/", "invalid IPv6 address"},
        {"no-scheme-here", "missing scheme"},
        {"https://exa mple.com/", "invalid domain character"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
    };
    for (const auto& [input, message] : cases) {
        const auto u = Url::parse(input);
        ASSERT_FALSE(u) << input;
        EXPECT_EQ(u.error().message, message) << input;
    }
}

TEST(Url, InvalidUtf8BecomesReplacementCharacter) {
    // Invalid bytes in the path, query and fragment each become U+FFFD, which is then
    // percent-encoded as %EF%BF%BD.
    const auto u = Url::parse("https://app.harlume.com/a\xFF\xC3?\xED\xA0\x80#\xF0\x9F");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->pathname(), "/a%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(u->search(), "?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(u->hash(), "#%EF%BF%BD");
    // In the host, invalid bytes are not repaired; the whole parse fails.
    EXPECT_FALSE(Url::parse("https://app.harl\xFFume.com/"));
    // percent_encode repairs input the same way: the invalid sequence between a and b becomes one
    // replacement character.
    EXPECT_EQ(url::percent_encode("a\xE2\x82" "b", url::EncodeSet::Component), "a%EF%BF%BDb");
}

TEST(Url, PercentEncodeSets) {
    // One input holds each character whose treatment differs between the sets, so each expectation
    // shows exactly what its set encodes.
    const std::string_view input = " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~\x7F";
    using url::EncodeSet;
    // Of these characters, C0Control encodes only DEL.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::C0Control), " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~%7F");
    // Fragment also encodes space, the double quote, < , > and the backtick.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::Fragment), "%20%22#%3C%3E?^%60{}/:;=@[\\]|$%&+,!'()~%7F");
    // Query leaves the backtick alone but encodes #.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::Query), "%20%22%23%3C%3E?^`{}/:;=@[\\]|$%&+,!'()~%7F");
    // SpecialQuery is Query plus the single quote.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::SpecialQuery), "%20%22%23%3C%3E?^`{}/:;=@[\\]|$%&+,!%27()~%7F");
    // Path is Query plus ?, ^, the backtick, { and }; the single quote stays unencoded.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::Path), "%20%22%23%3C%3E%3F%5E%60%7B%7D/:;=@[\\]|$%&+,!'()~%7F");
    EXPECT_EQ(url::percent_encode(input, EncodeSet::Userinfo),
              "%20%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!'()~%7F");
    // Component further adds $, %, &, + and the comma.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::Component),
              "%20%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!'()~%7F");
    // FormUrlencoded also encodes ! ' ( ) and ~, so every character here is encoded.
    EXPECT_EQ(url::percent_encode(input, EncodeSet::FormUrlencoded),
              "%20%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%27%28%29%7E%7F");
    // A % not followed by two hex digits stays as literal text, including a truncated escape at
    // the end.
    EXPECT_EQ(url::percent_decode("%41%zz%4"), "A%zz%4");
}

// The setters, including the cases where the standard makes them do nothing.
TEST(Url, Setters) {
    enum class Field { Protocol, Username, Password, Host, Hostname, Port, Pathname, Search, Hash };
    struct Case {
        const char* start;
        Field field;
        const char* value;
        const char* href;
    };
    // Traced from the table: a protocol value is read up to its colon, so "http:x" sets http.
    // Changing to a non-special scheme, or to file while a port is set, leaves the URL as it was.
    // Switching to a scheme whose default port equals the current port drops the port. Credentials
    // on a file URL are ignored. A host value carries an optional port and stops at the path. An
    // empty host, a hostname with a port and an out-of-range port are all ignored. A port keeps
    // its leading digits, and an empty port clears it.
    const Case cases[] = {
        {"https://app.harlume.com/", Field::Protocol, "wss", "wss://app.harlume.com/"},
        {"https://app.harlume.com/", Field::Protocol, "foo", "https://app.harlume.com/"},  // special stays special
        {"https://app.harlume.com:8080/", Field::Protocol, "http:x", "http://app.harlume.com:8080/"},
        {"http://app.harlume.com:443/", Field::Protocol, "https", "https://app.harlume.com/"},  // default port drops
        {"https://app.harlume.com:8080/", Field::Protocol, "file", "https://app.harlume.com:8080/"},
        {"https://h/", Field::Username, "a b:@", "https://a%20b%3A%40@h/"},
        {"https://h/", Field::Password, "p/w", "https://:p%2Fw@h/"},
        {"file:///x", Field::Username, "me", "file:///x"},
        {"https://h/p", Field::Host, "EXAMPLE.com:81/ignored", "https://example.com:81/p"},
        {"https://h:81/p", Field::Host, "other", "https://other:81/p"},
        {"https://h/p", Field::Host, "", "https://h/p"},
        {"https://h/p", Field::Hostname, "a:1", "https://h/p"},
        {"https://h/p", Field::Hostname, "[::1]", "https://[::1]/p"},
        {"https://h/p", Field::Port, "8080abc", "https://h:8080/p"},
        {"https://h:1/p", Field::Port, "", "https://h/p"},
        {"https://h/p", Field::Port, "99999", "https://h/p"},
        {"https://h/p", Field::Port, "443", "https://h/p"},
        {"https://h/p?q", Field::Pathname, "/a b/{c}?d", "https://h/a%20b/%7Bc%7D%3Fd?q"},
        {"sc:opaque", Field::Pathname, "/x", "sc:opaque"},
        {"https://h/p", Field::Search, "?a=b c#d", "https://h/p?a=b%20c%23d"},
        {"sc:opaque  ?q", Field::Search, "", "sc:opaque"},
        {"https://h/p#f", Field::Hash, "#x y", "https://h/p#x%20y"},
        {"https://h/p#f", Field::Hash, "", "https://h/p"},
        {"file://host/p", Field::Host, "", "file:///p"},
        {"file://host/p", Field::Hostname, "localhost", "file:///p"},
    };
    // Each case parses a fresh URL and applies exactly one setter, so cases cannot affect each
    // other. A setter that refuses its value must leave href unchanged, and that is how the no-op
    // cases are checked.
    for (const auto& c : cases) {
        auto u = Url::parse(c.start);
        ASSERT_TRUE(u) << c.start;
        // The last cases show that set_pathname does nothing on an opaque path, that an empty
        // search also strips the trailing spaces of an opaque path, and that an empty host or
        // localhost on a file URL serializes as an empty host.
        switch (c.field) {
            case Field::Protocol: u->set_protocol(c.value); break;
            case Field::Username: u->set_username(c.value); break;
            case Field::Password: u->set_password(c.value); break;
            case Field::Host: u->set_host(c.value); break;
            case Field::Hostname: u->set_hostname(c.value); break;
            case Field::Port: u->set_port(c.value); break;
            case Field::Pathname: u->set_pathname(c.value); break;
            case Field::Search: u->set_search(c.value); break;
            case Field::Hash: u->set_hash(c.value); break;
        }
        EXPECT_EQ(u->href(), c.href) << c.start << " <- \"" << c.value << "\"";
    }
}

// Each rejected override must leave href exactly as it was; only the successful query override
// changes it.
TEST(Url, ParseWithOverrideLeavesRecordOnFailure) {
    auto u = Url::parse("https://app.harlume.com:8443/x");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->parse_with_override("bad host^", url::State::Host));
    EXPECT_FALSE(u->parse_with_override("70000", url::State::Port));
    EXPECT_FALSE(u->parse_with_override("1http", url::State::SchemeStart));
    EXPECT_EQ(u->href(), "https://app.harlume.com:8443/x");
    EXPECT_TRUE(u->parse_with_override("q=1", url::State::Query));
    EXPECT_EQ(u->href(), "https://app.harlume.com:8443/x?q=1");
}

TEST(Url, HostParserAndHelpers) {
    // 0x7F is a hex part worth 127, and the last part, 1, fills the remaining three bytes, giving
    // 127.0.0.1.
    EXPECT_EQ(url::parse_host("0x7F.1", false).value_or("fail"), "127.0.0.1");
    // IPv6 serialization compresses the leading run of zeros to ::.
    EXPECT_EQ(url::parse_host("[0:0:0:0:0:ffff:c0a8:1]", false).value_or("fail"), "[::ffff:c0a8:1]");
    EXPECT_EQ(url::parse_host("EX%41MPLE.com", false).value_or("fail"), "example.com");
    // With true, the host is kept opaque: it is neither percent-decoded nor lower-cased, but a
    // space is still refused.
    EXPECT_EQ(url::parse_host("EX%41MPLE.com", true).value_or("fail"), "EX%41MPLE.com");
    EXPECT_FALSE(url::parse_host("a b", true));
    EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC" "cher.example").value_or("fail"), "xn--bcher-kva.example");
    // With the second argument true, a label that starts with a hyphen is refused, while an inner
    // hyphen passes.
    EXPECT_FALSE(url::domain_to_ascii("-x.example", true));
    EXPECT_EQ(url::domain_to_ascii("a-b.example", true).value_or("fail"), "a-b.example");
    // wss shares the https default port. file has no default port, yet it counts as special while
    // blob does not.
    EXPECT_EQ(url::default_port("wss"), 443);
    EXPECT_EQ(url::default_port("file"), std::nullopt);
    EXPECT_TRUE(url::is_special_scheme("file"));
    EXPECT_FALSE(url::is_special_scheme("blob"));
    const auto base = Url::parse("https://h/");
    ASSERT_TRUE(base);
    // A bare relative input parses only when a base is given.
    EXPECT_TRUE(Url::can_parse("x", &*base));
    EXPECT_FALSE(Url::can_parse("x"));
    // The string-base overload resolves ../ from the base's directory: /b/c/d has the directory
    // /b/c/, and .. climbs to /b/, giving /b/a. value_or keeps the expectation running instead of
    // dereferencing a failed result.
    EXPECT_EQ(Url::parse("../a", "https://h/b/c/d").value_or(Url{}).href(), "https://h/b/a");
    // An unparseable base makes the whole parse fail.
    EXPECT_FALSE(Url::parse("a", "not a url"));
}

}  // namespace
