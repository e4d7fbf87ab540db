/*
 * Checks the URL pattern implementation against the shared conformance data and against cases the
 * product depends on. The conformance test loads the JSON after rewriting lone surrogate escapes
 * and rebuilds each constructor call with construct. It then checks every component's pattern
 * string against the case or default_pattern, and compares the results, inputs and groups of
 * test() and exec(); run_case returns the first mismatch as text. The later tests cover the
 * product's remote-pattern defaults, wildcard captures, backtracking limits, agreement between
 * test() and exec(), and error cases.
 */
#include "base/urlpattern/urlpattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"

namespace {

using nlohmann::json;
using urlpattern::UrlPattern;
using urlpattern::UrlPatternInit;

// The data has lone UTF-16 surrogates in \u escapes, which nlohmann::json refuses. A USVString argument turns
// each into U+FFFD, so the escape is rewritten to \uFFFD before parsing.
std::string replace_lone_surrogates(const std::string& text) {
    // Reads four hex digits starting at at into v. It returns false when the text ends first or a
    // character is not hex, and the escape is then copied unchanged.
    auto hex4 = [&](std::size_t at, unsigned& v) {
        if (at + 4 > text.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[at + k];
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return true;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A trailing backslash has nothing after it to inspect, so it is copied as is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        unsigned v = 0;
        if (text[i + 1] != 'u' || !hex4(i + 2, v)) {
            out.append(text, i, 2);
            ++i;
            continue;
        }
        unsigned low = 0;
        if (v >= 0xD800 && v <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
            out.append(text, i, 12);
            i += 11;
            continue;
        }
        out += (v >= 0xD800 && v <= 0xDFFF) ? std::string("\\uFFFD") : text.substr(i, 6);
        i += 5;
    }
    return out;
}

// nlohmann::json's exceptions stay inside this helper.
std::optional<json> load_test_data() {
    std::ifstream in(std::string(WPT_DIR) + "/urlpatterntestdata.json", std::ios::binary);
    if (!in) return std::nullopt;
    // The whole file is read into memory because the rewrite needs the text before parsing.
    in.seekg(0, std::ios::end);
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // With exceptions turned off, a parse error yields a discarded value instead of throwing.
    json parsed = json::parse(replace_lone_surrogates(text), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// The eight components, in the order they are checked and their mismatches reported.
constexpr const char* kComponents[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

// A missing or non-string member gives nullopt, so a JSON null reads as absent rather than as
// empty.
std::optional<std::string> string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Members the dictionary omits stay nullopt, which UrlPatternInit keeps distinct from an empty
// string, as ConstructorStringDefaults shows for the port.
UrlPatternInit init_from(const json& object) {
    UrlPatternInit init;
    init.protocol = string_member(object, "protocol");
    init.username = string_member(object, "username");
    init.password = string_member(object, "password");
    init.hostname = string_member(object, "hostname");
    init.port = string_member(object, "port");
    init.pathname = string_member(object, "pathname");
    init.search = string_member(object, "search");
    init.hash = string_member(object, "hash");
    init.base_url = string_member(object, "baseURL");
    return init;
}

// Any name not matched earlier falls through to hash, so callers must pass one of kComponents.
const std::optional<std::string>& member(const UrlPatternInit& init, std::string_view component) {
    if (component == "protocol") return init.protocol;
    if (component == "username") return init.username;
    if (component == "password") return init.password;
    if (component == "hostname") return init.hostname;
    if (component == "port") return init.port;
    if (component == "pathname") return init.pathname;
    if (component == "search") return init.search;
    return init.hash;
}

// Uses the same dispatch as member, here for a pattern's component strings.
const std::string& pattern_string(const UrlPattern& p, std::string_view component) {
    if (component == "protocol") return p.protocol();
    if (component == "username") return p.username();
    if (component == "password") return p.password();
    if (component == "hostname") return p.hostname();
    if (component == "port") return p.port();
    if (component == "pathname") return p.pathname();
    if (component == "search") return p.search();
    return p.hash();
}

// Uses the same dispatch again, here for the components of an exec() result.
const urlpattern::ComponentResult& component_result(const urlpattern::UrlPatternResult& r,
                                                    std::string_view component) {
    if (component == "protocol") return r.protocol;
    if (component == "username") return r.username;
    if (component == "password") return r.password;
    if (component == "hostname") return r.hostname;
    if (component == "port") return r.port;
    if (component == "pathname") return r.pathname;
    if (component == "search") return r.search;
    return r.hash;
}

// The constructor overloads as a script would call them with the test's argument list.
std::expected<UrlPattern, urlpattern::Error> construct(const json& args) {
    // An empty argument list stands for a constructor called with an empty dictionary.
    if (args.empty()) return UrlPattern::create(UrlPatternInit{});
    urlpattern::Options options;
    // ignoreCase is read only from a dictionary; any other value leaves it false.
    auto options_from = [&](const json& o) { options.ignore_case = o.is_object() && o.value("ignoreCase", false); };
    // With a string first argument, the second is a base URL string or an options dictionary. With
    // three arguments and a non-string second, that argument is stringified the way a script would
    // do it.
    if (args[0].is_string()) {
        std::optional<std::string> base;
        if (args.size() > 1 && args[1].is_string()) {
            base = args[1].get<std::string>();
            if (args.size() > 2) options_from(args[2]);
        } else if (args.size() > 2) {
            base = "[object Object]";  // (input, baseURL, options) with a dictionary in the baseURL place
        } else if (args.size() > 1) {
            options_from(args[1]);
        }
        return UrlPattern::create(args[0].get<std::string>(), base, options);
    }
    // A dictionary followed by a string base is refused without building a pattern.
    if (args.size() > 1 && args[1].is_string()) {
        return std::unexpected(urlpattern::Error{"init with a base URL"});
    }
    // Otherwise, a second argument holds the options.
    if (args.size() > 1) options_from(args[1]);
    return UrlPattern::create(init_from(args[0]), options);
}

std::expected<std::optional<urlpattern::UrlPatternResult>, urlpattern::Error> exec_with(const UrlPattern& p,
                                                                                       const json& inputs) {
    // The inputs mirror the arguments of exec(): an input, then an optional string base.
    std::optional<std::string> base;
    if (inputs.size() > 1 && inputs[1].is_string()) base = inputs[1].get<std::string>();
    // An empty list stands for a call with an empty dictionary.
    if (inputs.empty()) return p.exec(UrlPatternInit{});
    if (inputs[0].is_string()) return p.exec(inputs[0].get<std::string>(), base);
    return p.exec(init_from(inputs[0]), base);
}

// Uses the same dispatch as exec_with; run_case calls both so it can check that they agree.
std::expected<bool, urlpattern::Error> test_with(const UrlPattern& p, const json& inputs) {
    std::optional<std::string> base;
    if (inputs.size() > 1 && inputs[1].is_string()) base = inputs[1].get<std::string>();
    if (inputs.empty()) return p.test(UrlPatternInit{});
    if (inputs[0].is_string()) return p.test(inputs[0].get<std::string>(), base);
    return p.test(init_from(inputs[0]), base);
}

// The pattern string a component must have when the case does not say: the same rules as the data's own harness.
std::string default_pattern(const json& test, const char* component) {
    const json& args = test["pattern"];
    const bool dictionary = !args.empty() && args[0].is_object();
    // A component the case lists as exactly empty must be the empty string, whatever else applies.
    if (test.contains("exactly_empty_components")) {
        for (const auto& c : test["exactly_empty_components"]) {
            if (c == component) return "";
        }
    }
    // In a dictionary, a non-empty value given for the component is its own pattern.
    if (dictionary) {
        if (auto v = string_member(args[0], component); v && !v->empty()) return *v;
        // Each component lists the ones before it. If the dictionary names any of them, the
        // component becomes "*" instead of taking the base URL's value. For {protocol: "https"},
        // hostname has protocol earlier, so it is "*".
        static const std::map<std::string, std::vector<std::string>> kEarlier = {
            {"protocol", {}},
            {"hostname", {"protocol"}},
            {"port", {"protocol", "hostname"}},
            {"username", {}},
            {"password", {}},
            {"pathname", {"protocol", "hostname", "port"}},
            {"search", {"protocol", "hostname", "port", "pathname"}},
            {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
        };
        for (const auto& earlier : kEarlier.at(component)) {
            if (args[0].contains(earlier)) return "*";
        }
    }
    // A baseURL inside the dictionary takes precedence over a string second argument.
    std::optional<std::string> base_text;
    if (dictionary) base_text = string_member(args[0], "baseURL");
    if (!base_text && args.size() > 1 && args[1].is_string()) base_text = args[1].get<std::string>();
    const std::string_view name = component;
    if (base_text && name != "username" && name != "password") {
        if (auto base = url::Url::parse(*base_text)) {
            if (name == "protocol") return base->scheme();
            if (name == "hostname") return base->hostname();
            if (name == "port") return base->port();
            if (name == "pathname") return base->pathname();
            if (name == "search") return base->search().empty() ? "" : base->search().substr(1);
            if (name == "hash") return base->hash().empty() ? "" : base->hash().substr(1);
        }
    }
    // With no base, or one that does not parse, a missing component matches anything.
    return "*";
}

// Shows an optional group value, with undefined for nullopt.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "undefined"; }

// Runs one case; returns a description of the first mismatch, or "" when it passes.
std::string run_case(const json& test) {
    // An expected_obj of "error" passes only when construction fails.
    const auto pattern = construct(test["pattern"]);
    const json expected_obj = test.value("expected_obj", json());
    if (expected_obj == "error") {
        return pattern ? "constructed, expected an error" : "";
    }
    if (!pattern) return "construction failed: " + pattern.error().message;
    for (const char* component : kComponents) {
        // A component that expected_obj does not give is held to default_pattern.
        const std::string expected = expected_obj.is_object() && expected_obj.contains(component)
                                         ? expected_obj[component].get<std::string>()
                                         : default_pattern(test, component);
        if (pattern_string(*pattern, component) != expected) {
            return std::string(component) + " pattern is \"" + pattern_string(*pattern, component) +
                   "\", expected \"" + expected + "\"";
        }
    }
    // A case without inputs tests construction only.
    if (!test.contains("inputs")) return "";
    const json& inputs = test["inputs"];
    const json expected_match = test.value("expected_match", json());
    // Both calls always run, so their errors and their answers can be compared.
    const auto tested = test_with(*pattern, inputs);
    const auto result = exec_with(*pattern, inputs);
    if (expected_match == "error") {
        // An expected error requires both calls to fail.
        return !tested && !result ? "" : "matched without an error, expected an error";
    }
    if (!tested || !result) return "error: " + (tested ? result.error().message : tested.error().message);
    // test() must match exactly when expected_match is not null, and this is checked before any
    // exec() result is examined.
    if (*tested != !expected_match.is_null()) return *tested ? "test() matched" : "test() did not match";
    if (expected_match.is_null()) return result->has_value() ? "exec() matched" : "";
    if (!result->has_value()) return "exec() did not match";
    const urlpattern::UrlPatternResult& r = **result;

    // When expected_match has no inputs of its own, exec() is expected to echo the call's inputs.
    const json& expected_inputs = expected_match.contains("inputs") ? expected_match["inputs"] : inputs;
    if (r.inputs.size() != expected_inputs.size()) return "exec() inputs differ in length";
    for (std::size_t i = 0; i < r.inputs.size(); ++i) {
        // A string input must come back as the same string. A dictionary input is compared
        // component by component, so a member present on one side only counts as a difference.
        if (const auto* s = std::get_if<std::string>(&r.inputs[i])) {
            if (!expected_inputs[i].is_string() || *s != expected_inputs[i].get<std::string>()) {
                return "exec() input " + std::to_string(i) + " differs";
            }
            continue;
        }
        const auto& init = std::get<UrlPatternInit>(r.inputs[i]);
        const UrlPatternInit expected_init = init_from(expected_inputs[i]);
        for (const char* component : kComponents) {
            if (member(init, component) != member(expected_init, component)) {
                return std::string("exec() input ") + component + " differs";
            }
        }
    }
    std::vector<std::string> empty;
    if (test.contains("exactly_empty_components")) {
        for (const auto& c : test["exactly_empty_components"]) empty.push_back(c.get<std::string>());
    }
    for (const char* component : kComponents) {
        const auto& got = component_result(r, component);
        std::string expected_input;
        std::vector<std::pair<std::string, std::optional<std::string>>> expected_groups;
        // A component the case omits is expected to have an empty input. Unless it is listed as
        // exactly empty, its "*" default yields one unnamed group "0" matching the empty string.
        if (expected_match.contains(component)) {
            const json& e = expected_match[component];
            expected_input = e["input"].get<std::string>();
            for (const auto& [key, value] : e["groups"].items()) {
                expected_groups.emplace_back(key, value.is_string() ? std::optional(value.get<std::string>())
                                                                    : std::nullopt);
            }
        } else if (std::find(empty.begin(), empty.end(), component) == empty.end()) {
            expected_groups.emplace_back("0", "");
        }
        if (got.input != expected_input) {
            return std::string(component) + " input is \"" + got.input + "\", expected \"" + expected_input + "\"";
        }
        // Both sides are sorted so group order does not matter; the message prints the groups in
        // the order exec() returned them.
        auto sorted = got.groups;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected_groups.begin(), expected_groups.end());
        if (sorted != expected_groups) {
            std::string text = std::string(component) + " groups {";
            for (const auto& [k, v] : got.groups) text += k + ": " + show(v) + ", ";
            return text + "} differ";
        }
    }
    return "";
}

// Cases of the conformance data this implementation answers differently, keyed by the case's pattern and inputs,
// with the reason. Each still has to differ: a case that starts passing must leave the table.
const std::map<std::string, std::string, std::less<>> kKnownDifferences = {};

// A case is keyed by its serialized pattern and inputs, because no single field identifies it.
std::string case_key(const json& test) {
    return test["pattern"].dump() + (test.contains("inputs") ? " " + test["inputs"].dump() : std::string());
}

TEST(UrlPatternConformance, UrlPatternTestData) {
    const auto data = load_test_data();
    ASSERT_TRUE(data && data->is_array()) << "cannot read urlpatterntestdata.json from " << WPT_DIR;
    int total = 0;
    int passed = 0;
    for (const auto& test : *data) {
        if (!test.is_object()) continue;
        ++total;
        const std::string key = case_key(test);
        const std::string mismatch = run_case(test);
        // An unlisted mismatch is reported with its key, so that key can be copied into
        // kKnownDifferences.
        const auto known = kKnownDifferences.find(key);
        if (mismatch.empty()) {
            ++passed;
            EXPECT_EQ(known, kKnownDifferences.end()) << "listed as a known difference but passes: " << key;
        } else if (known == kKnownDifferences.end()) {
            ADD_FAILURE() << key << "\n  " << mismatch;
        }
    }
    std::printf("urlpatterntestdata: %d/%d passed\n", passed, total);
}

// How the product compiles a remote pattern: the constructor string's components, with a missing or empty search
// and hash and a missing, empty or "/" pathname read as "*".
std::expected<UrlPattern, urlpattern::Error> compile_remote_pattern(std::string_view text) {
    // Starts from the components the constructor string spells out; the ones it leaves unset are
    // nullopt here.
    auto init = urlpattern::parse_constructor_string(text);
    if (!init) return std::unexpected(init.error());
    // A missing or empty search or hash becomes "*", so the pattern ignores the query and the
    // fragment.
    for (auto* component : {&init->search, &init->hash}) {
        if (!*component || (*component)->empty()) component->emplace("*");
    }
    // A pathname of "/" is widened as well, so naming only the origin matches any path.
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname.emplace("*");
    // Other unset components, here username and password, keep the defaults of create, which
    // ConstructorStringDefaults shows as "*".
    return UrlPattern::create(*init);
}

TEST(UrlPatternProduct, ConstructorStringDefaults) {
    // A constructor string that names a host but no port, user or password: the standard leaves the port
    // empty (default port only) and username and password as "*" (anything).
    const auto init = urlpattern::parse_constructor_string("https://app.harlume.com/*");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->protocol, "https");
    EXPECT_EQ(init->hostname, "app.harlume.com");
    EXPECT_EQ(init->port, "");
    EXPECT_EQ(init->pathname, "/*");
    EXPECT_EQ(init->username, std::nullopt);
    EXPECT_EQ(init->password, std::nullopt);
    EXPECT_EQ(init->search, std::nullopt);
    EXPECT_EQ(init->hash, std::nullopt);

    // The port stays "" after compiling, so only the default port matches; AppOriginPattern checks
    // that :8443 is refused.
    const auto pattern = compile_remote_pattern("https://app.harlume.com/*");
    ASSERT_TRUE(pattern) << pattern.error().message;
    EXPECT_EQ(pattern->username(), "*");
    EXPECT_EQ(pattern->password(), "*");
    EXPECT_EQ(pattern->port(), "");
    EXPECT_EQ(pattern->pathname(), "/*");
    EXPECT_EQ(pattern->search(), "*");
    EXPECT_EQ(pattern->hash(), "*");
    EXPECT_FALSE(pattern->has_regexp_groups());
}

TEST(UrlPatternProduct, AppOriginPattern) {
    const auto pattern = compile_remote_pattern("https://app.harlume.com/*");
    ASSERT_TRUE(pattern) << pattern.error().message;
    struct Case {
        const char* url;
        bool matches;
    };
    // The refused cases cover another scheme, a subdomain, a host that only starts with the app
    // host, and a non-default port.
    const Case cases[] = {
        {"https://app.harlume.com/", true},
        {"https://app.harlume.com/dashboard?x=1#y", true},
        {"https://APP.harlume.com:443/", true},  // canonicalized: host lower-cased, default port dropped
        {"https://user@app.harlume.com/", true},  // username and password default to "*"
        {"http://app.harlume.com/", false},
        {"https://evil.app.harlume.com/", false},
        {"https://app.harlume.com.evil.com/", false},
        {"https://app.harlume.com:8443/", false},
    };
    // The parsed-URL and string overloads of test() must give the same answer.
    for (const auto& c : cases) {
        const auto parsed = url::Url::parse(c.url);
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(pattern->test(*parsed), c.matches) << c.url;
        EXPECT_EQ(pattern->test(c.url), c.matches) << c.url;
    }
}

TEST(UrlPatternProduct, PathnameSlashMeansAnyPath) {
    // The trailing slash on its own became "*", as compile_remote_pattern does for "/".
    const auto pattern = compile_remote_pattern("https://app.harlume.com/");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->pathname(), "*");
    EXPECT_EQ(pattern->test("https://app.harlume.com/any/where?q"), true);
}

// Components without regexp groups take a direct walk instead of the regex engine; its captures must be the ones
// of the generated expression (".*" greedy, "[^/]+?" and "[^.]+?" lazy).
TEST(UrlPatternMatch, WildcardCaptures) {
    struct Case {
        UrlPatternInit pattern;
        UrlPatternInit input;
        std::vector<std::string> groups;  // of the pathname, or of the hostname when the pattern has one
    };
    const Case cases[] = {
        {{.pathname = "/*/*"}, {.pathname = "/a/b/c"}, {"a/b", "c"}},
        {{.pathname = "/:a:b"}, {.pathname = "/xyz"}, {"x", "yz"}},
        {{.pathname = "/:x"}, {.pathname = "/a%2Fb"}, {"a%2Fb"}},
        {{.pathname = "/files/*.tar.gz"}, {.pathname = "/files/a.tar.gz.tar.gz"}, {"a.tar.gz"}},
        {{.pathname = "/:dir/*"}, {.pathname = "/d/"}, {"d", ""}},
        {{.hostname = "*.*"}, {.hostname = "a.b.c"}, {"a.b", "c"}},
        {{.hostname = ":sub.example.com"}, {.hostname = "www.example.com"}, {"www"}},
    };
    for (const auto& c : cases) {
        const auto pattern = UrlPattern::create(c.pattern);
        ASSERT_TRUE(pattern);
        const auto result = pattern->exec(c.input);
        ASSERT_TRUE(result && *result) << pattern->pathname() << " " << pattern->hostname();
        // Groups are read from the hostname result when the pattern sets a hostname, and from the
        // pathname otherwise.
        const auto& component = c.pattern.hostname ? (*result)->hostname : (*result)->pathname;
        std::vector<std::string> got;
        // A group with no value shows as "(undefined)" so it cannot be mistaken for an empty
        // capture.
        for (const auto& [name, value] : component.groups) got.push_back(value.value_or("(undefined)"));
        EXPECT_EQ(got, c.groups) << pattern->pathname() << " " << pattern->hostname();
    }
    // A named group in a hostname spans only one label, so a two-label prefix does not match.
    const auto segment = UrlPattern::create(UrlPatternInit{.hostname = ":sub.example.com"});
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->test(UrlPatternInit{.hostname = "a.b.example.com"}), false);
}

TEST(UrlPatternMatch, ManyWildcardsOverLongInputFinish) {
    // Exponential for a plain backtracking walk; the walk remembers failed states after a budget.
    const auto pattern = UrlPattern::create(UrlPatternInit{.pathname = "/*a*a*a*a*a*a*a*a*a*b"});
    ASSERT_TRUE(pattern);
    // Without a final b, the walk has to reject every way of splitting 400 characters among the
    // wildcards.
    const std::string path = "/" + std::string(400, 'a');
    EXPECT_EQ(pattern->test(UrlPatternInit{.pathname = path}), false);
    EXPECT_EQ(pattern->test(UrlPatternInit{.pathname = path + "b"}), true);
}

TEST(UrlPatternMatch, RunawayRegexpIsAnErrorNotAHang) {
    // (a|a)* gives each a two ways to match, so 64 of them with no b exhaust the regex budget.
    const auto pattern = UrlPattern::create(UrlPatternInit{.pathname = "/((?:a|a)*)b"});
    ASSERT_TRUE(pattern);
    const std::string input = "https://example.com/" + std::string(64, 'a');
    // exec() reports the exhausted budget as an error, and test() on the parsed URL does not
    // report a match.
    EXPECT_FALSE(pattern->exec(input).has_value());
    EXPECT_FALSE(pattern->test(*url::Url::parse(input)));
    // The same pattern still matches a short input.
    EXPECT_EQ(pattern->test("https://example.com/aab"), true);
}

// test() on a URL compares fixed-text components and "text*" pathnames in place, without the matcher; exec()
// runs the matcher on every component. Both must answer alike, including where the parser rewrites the input.
TEST(UrlPatternMatch, InPlaceComparisonsAgreeWithTheMatcher) {
    const char* const patterns[] = {
        "https://app.example.com/*",
        "https://app.example.com/api/*",
        "https://app.example.com/api*",
        "https://app.example.com/api",
        "https://app.example.com/api/",
        "https://app.example.com/%7Euser/*",
        "https://app.example.com/caf%C3%A9/*",
        "https://app.example.com:443/*",
        "https://app.example.com:8443/*",
        "https://*.example.com/*",
        "https://[\\:\\:1]/*",
        "http://localhost:*/*",
        "https://app.example.com/*?q=*",
        "https://app.example.com/*#top",
        "mailto:*",
        "mailto:{a}*",
        "file:///home/*",
    };
    const char* const inputs[] = {
        "https://app.example.com",
        "https://app.example.com/",
        "HTTPS://APP.Example.COM/API/x",
        "https://app.example.com/api",
        "https://app.example.com/api/",
        "https://app.example.com/apix",
        "https://app.example.com/ap",
        "https://app.example.com/api/a/b?q=1#top",
        "https://app.example.com//api/",
        "https://app.example.com/x/../api/y",
        "https://app.example.com/~user/a",
        "https://app.example.com/%7Euser/a",
        "https://app.example.com/café/a",
        "https://app.example.com/caf%c3%a9/a",
        "https://app.example.com:443/",
        "https://app.example.com:8443/",
        "https://a.b.example.com/",
        "https://[0:0::1]/x",
        "https://[::2]/x",
        "http://localhost/",
        "http://localhost:8080/x",
        "https://app.example.com/?",
        "https://app.example.com/#",
        "https://app.example.com/#top",
        "https://user:pw@app.example.com/",
        "mailto:a@b.c",
        "mailto:x",
        "file:///home/me",
        "file:///",
        "file://host/home/me",
    };
    // Every pattern meets every input in both case modes, so each in-place shortcut sees inputs
    // the parser rewrites, such as upper-case schemes and hosts, dot segments, ~ against %7E, and
    // different IPv6 spellings.
    for (const char* text : patterns) {
        for (const bool ignore_case : {false, true}) {
            const auto pattern = UrlPattern::create(text, std::nullopt, {.ignore_case = ignore_case});
            ASSERT_TRUE(pattern) << text << ": " << pattern.error().message;
            for (const char* input : inputs) {
                const auto url = url::Url::parse(input);
                ASSERT_TRUE(url) << input;
                // exec() must not fail on any of these inputs; only whether it matches is
                // compared.
                const auto matched = pattern->exec(*url);
                ASSERT_TRUE(matched) << text << " " << input;
                EXPECT_EQ(pattern->test(*url), matched->has_value())
                    << text << (ignore_case ? " (ignoring case) " : " ") << input;
            }
        }
    }
}

TEST(UrlPatternApi, Errors) {
    // Without a protocol or a base URL, the pattern cannot be completed.
    EXPECT_FALSE(UrlPattern::create("/relative"));                       // no protocol and no base URL
    EXPECT_TRUE(UrlPattern::create("/relative", "https://example.com"));
    EXPECT_FALSE(UrlPattern::create("https://example.com/:id/:id"));     // duplicate group name
    EXPECT_FALSE(UrlPattern::create("https://example.com/(a"));          // unbalanced regexp group
    EXPECT_FALSE(UrlPattern::create("https://example.com/(\\p{L})"));  // property escapes are not supported
    EXPECT_FALSE(UrlPattern::create("https://example.com/((?<n>a))"));   // named groups would shift the groups
    const auto pattern = UrlPattern::create(UrlPatternInit{.pathname = "/a"});
    ASSERT_TRUE(pattern);
    // A dictionary input together with a base URL is an error, not a non-match.
    EXPECT_FALSE(pattern->test(UrlPatternInit{.pathname = "/a"}, "https://example.com"));  // init plus base
    // An input or base that does not parse gives false rather than an error.
    EXPECT_EQ(pattern->test("not a url"), false);
    EXPECT_EQ(pattern->test("/a", "also not a url"), false);
    EXPECT_EQ(pattern->test("/a", "https://example.com"), true);
}

}  // namespace
