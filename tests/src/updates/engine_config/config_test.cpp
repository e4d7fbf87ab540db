/*
 * Tests `read_config`, which turns a JSON section into a `Config` or into an error whose message
 * is compared word for word, and `check_endpoints_secure`, which accepts or refuses the endpoints
 * by their scheme. A section may be an object with camelCase or kebab-case keys, or an array of
 * the eight values in field order. The `windows` part follows the same two forms and takes its
 * install mode as a string or as a map with one key. `read_error` turns each read into one string,
 * so the table cases are compared with a single equality.
 */
#include "updates/engine/config.h"

#include <gtest/gtest.h>

namespace harlume::updates::engine {
namespace {

using nlohmann::json;

const std::string KEY = "RWQf6LRCGA9i5";  // the reader keeps the text; its decoding comes later

// A section that reads gives "(read)", which no expected message equals, so such a case fails its
// comparison instead of calling error() on a value.
std::string read_error(const json& section) {
    auto config = read_config(section);
    return config ? "(read)" : config.error().message;
}

// Given only a pubkey and one endpoint, the read Config must equal one built with its own member
// defaults: no dangerous flags and no windows part.
TEST(EngineConfig, PubkeyAndOneEndpointTakeEveryDefault) {
    auto config = read_config(json{{"pubkey", KEY}, {"endpoints", {"https://example.com/latest.json"}}});
    ASSERT_TRUE(config) << config.error().message;
    // Designated initializers must follow the declaration order (endpoints, pubkey, windows);
    // every field left out takes Config's default, which the reader must match.
    EXPECT_EQ(*config, (Config{.endpoints = {*url::Url::parse("https://example.com/latest.json")}, .pubkey = KEY, .windows = {}}));
    EXPECT_TRUE(check_endpoints_secure(*config));
}

TEST(EngineConfig, EveryFieldUnderBothSpellings) {
    // Every key is spelt in camelCase here and in kebab-case in `kebab`; both must give the same
    // Config as the array form below.
    const json camel = {{"dangerousInsecureTransportProtocol", true}, {"dangerousAcceptInvalidCerts", true},
                        {"dangerousAcceptInvalidHostnames", true},    {"endpoints", {"http://a.example/x"}},
                        {"pubkey", KEY},                              {"requireSignedVersion", true},
                        {"allowDowngrades", true},
                        {"windows", {{"installerArgs", {"/S"}}, {"installMode", "quiet"}}}};
    const json kebab = {{"dangerous-insecure-transport-protocol", true}, {"dangerous-accept-invalid-certs", true},
                        {"dangerous-accept-invalid-hostnames", true},    {"endpoints", {"http://a.example/x"}},
                        {"pubkey", KEY},                                 {"require-signed-version", true},
                        {"allow-downgrades", true},
                        {"windows", {{"installer-args", {"/S"}}, {"install-mode", "quiet"}}}};
    const Config expected{.dangerous_insecure_transport_protocol = true,
                          .dangerous_accept_invalid_certs = true,
                          .dangerous_accept_invalid_hostnames = true,
                          .endpoints = {*url::Url::parse("http://a.example/x")},
                          .pubkey = KEY,
                          .require_signed_version = true,
                          .allow_downgrades = true,
                          .windows = WindowsConfig{{"/S"}, InstallMode::Quiet}};
    // The insecure-transport flag is true in both, so the http endpoint must also pass the scheme
    // check.
    for (const auto& section : {camel, kebab}) {
        auto config = read_config(section);
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(*config, expected);
        // Insecure transport allowed: http passes.
        EXPECT_TRUE(check_endpoints_secure(*config));
    }
    // The array form: the eight values in field order.
    auto positional = read_config(json::array({true, true, true, json::array({"http://a.example/x"}), KEY, true, true,
                                               json::array({json::array({"/S"}), "quiet"})}));
    // The array form must equal the keyed forms, install mode "quiet" and installer args included.
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(*positional, expected);
}

// Each message is compared in full, including the backquotes and escaped quotes around the
// offending value.
TEST(EngineConfig, RefusedSections) {
    const json endpoint = json::array({"https://example.com/latest.json"});
    // Each case pairs a section with the exact message. In the array form, arrays of 0 or 4
    // elements both report length 4, arrays of 5 or 7 both report length 7, and 9 elements exceed
    // the eight fields.
    const struct {
        json section;
        std::string error;
    } cases[] = {
        {nullptr, "invalid type: null, expected struct Config"},  // no "updater" section at all
        {true, "invalid type: boolean `true`, expected struct Config"},
        {5, "invalid type: integer `5`, expected struct Config"},
        {"x", "invalid type: string \"x\", expected struct Config"},
        {json::object(), "missing field `pubkey`"},
        {{{"pubKey", KEY}, {"endpoints", endpoint}}, "missing field `pubkey`"},  // keys match exactly
        {{{"pubkey", KEY}, {"requireSignedVersion", true}, {"require-signed-version", true}},
         "duplicate field `requireSignedVersion`"},
        {{{"pubkey", KEY}, {"allowDowngrades", false}, {"allow-downgrades", false}},
         "duplicate field `allowDowngrades`"},
        {{{"pubkey", KEY}, {"allowDowngrades", nullptr}}, "invalid type: null, expected a boolean"},
        {{{"pubkey", KEY}, {"endpoints", "https://example.com"}},
         "invalid type: string \"https://example.com\", expected a sequence"},
        {{{"pubkey", KEY}, {"endpoints", {1}}}, "invalid type: integer `1`, expected a string representing an URL"},
        {{{"pubkey", 7}}, "invalid type: integer `7`, expected a string"},
        // Keys are read in byte order: the bad "endpoints" comes before the missing key is noticed.
        {{{"endpoints", json::object()}}, "invalid type: map, expected a sequence"},
        // The array form.
        {json::array(), "invalid length 4, expected struct Config with 8 elements"},
        {json::array({false, false, false, endpoint}), "invalid length 4, expected struct Config with 8 elements"},
        {json::array({false, false, false, endpoint, KEY}), "invalid length 7, expected struct Config with 8 elements"},
        {json::array({false, false, false, endpoint, KEY, false, false}),
         "invalid length 7, expected struct Config with 8 elements"},
        {json::array({false, false, false, endpoint, KEY, false, false, nullptr, 1}),
         "invalid length 9, expected fewer elements in array"},
        {json::array({1}), "invalid type: integer `1`, expected a boolean"},
        // The windows section.
        {{{"pubkey", KEY}, {"windows", 1.5}}, "invalid type: floating point `1.5`, expected struct WindowsConfig"},
        {{{"pubkey", KEY}, {"windows", {{"installMode", "Passive"}}}},
         "unknown variant `Passive`, expected one of `basicUi`, `quiet`, `passive`"},
        {{{"pubkey", KEY}, {"windows", {{"installMode", {{"Quiet", nullptr}}}}}},
         "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
        {{{"pubkey", KEY}, {"windows", {{"installMode", json::object()}}}},
         "invalid value: map, expected map with a single key"},
        {{{"pubkey", KEY}, {"windows", {{"installMode", {{"quiet", nullptr}, {"passive", nullptr}}}}}},
         "invalid value: map, expected map with a single key"},
        {{{"pubkey", KEY}, {"windows", {{"installMode", 2}}}}, "invalid type: integer `2`, expected string or map"},
        {{{"pubkey", KEY}, {"windows", {{"installMode", "quiet"}, {"install-mode", "quiet"}}}},
         "duplicate field `installMode`"},
        {{{"pubkey", KEY}, {"windows", {{"installerArgs", json::array()}, {"installer-args", json::array()}}}},
         "duplicate field `installerArgs`"},
        {{{"pubkey", KEY}, {"windows", {{"installerArgs", "/S"}}}}, "invalid type: string \"/S\", expected a sequence"},
        {{{"pubkey", KEY}, {"windows", json::array({json::array(), "quiet", 1})}},
         "invalid length 3, expected fewer elements in array"},
    };
    // Every section in the table must be refused; a section that reads yields "(read)" and fails
    // the comparison.
    for (const auto& c : cases) {
        // The dumped section names the failing case in the test output.
        SCOPED_TRACE(c.section.dump());
        EXPECT_EQ(read_error(c.section), c.error);
    }
    // An endpoint that is not an absolute URL: the URL parser's own text, after the value.
    const std::string relative = read_error({{"pubkey", KEY}, {"endpoints", {"/latest.json"}}});
    // Only the start is fixed, because the rest of the message comes from the URL parser.
    EXPECT_TRUE(relative.starts_with("invalid value: string \"/latest.json\", expected ")) << relative;
}

// A null `windows` leaves it unset, while an empty object or an empty array gives Passive with no
// installer args. An unknown key such as "unknown" is ignored, and the mode may be a map holding
// one key.
TEST(EngineConfig, WindowsSectionForms) {
    const struct {
        json windows;
        std::optional<WindowsConfig> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {json::object(), WindowsConfig{{}, InstallMode::Passive}},
        {{{"installMode", "basicUi"}, {"unknown", 1}}, WindowsConfig{{}, InstallMode::BasicUi}},
        {{{"installMode", {{"quiet", nullptr}}}}, WindowsConfig{{}, InstallMode::Quiet}},
        {json::array(), WindowsConfig{{}, InstallMode::Passive}},
        {json::array({json::array({"/a", "/b"})}), WindowsConfig{{"/a", "/b"}, InstallMode::Passive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows.dump());
        auto config = read_config({{"pubkey", KEY}, {"windows", c.windows}});
        ASSERT_TRUE(config) << config.error().message;
        // Compares the whole optional, so an unset `windows` must stay nullopt and not become a
        // default WindowsConfig.
        EXPECT_EQ(config->windows, c.expected);
    }
}

TEST(EngineConfig, HttpsOnlyRule) {
    // The refusal text is compared exactly for every insecure case.
    const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
    const struct {
        std::vector<std::string> endpoints;
        bool secure;
    } cases[] = {
        {{}, true},  // refused later, when an updater is built
        {{"https://example.com/a"}, true},
        {{"HTTPS://example.com/a"}, true},  // the parser lower-cases the scheme
        {{"http://example.com/a"}, false},
        {{"https://example.com/a", "http://example.com/b"}, false},
        {{"file:///tmp/latest.json"}, false},
    };
    for (const auto& c : cases) {
        // The trace names the last endpoint, which decides the mixed https-then-http case, or
        // "none" for the empty list.
        SCOPED_TRACE(c.endpoints.empty() ? "none" : c.endpoints.back());
        auto config = read_config({{"pubkey", KEY}, {"endpoints", c.endpoints}});
        ASSERT_TRUE(config) << config.error().message;
        auto checked = check_endpoints_secure(*config);
        // One non-https endpoint is enough to refuse the list: the https-then-http pair fails as a
        // whole.
        EXPECT_EQ(checked.has_value(), c.secure);
        if (!checked) {
            EXPECT_EQ(checked.error().message, insecure);
        }
        config->dangerous_insecure_transport_protocol = true;
        EXPECT_TRUE(check_endpoints_secure(*config));
    }
}

}  // namespace
}  // namespace harlume::updates::engine
