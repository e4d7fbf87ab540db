// Header maps and the client settings that fail before anything is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"

namespace {

TEST(HeaderMap, NamesIgnoreCaseAndKeepEveryValueInOrder) {
    http::HeaderMap map;
    map.insert("Accept", "a");
    map.insert("X-Tag", "1");
    map.insert("x-tag", "2");
    map.insert("X-TAG", "");

    EXPECT_EQ(map.get("ACCEPT"), "a");
    EXPECT_EQ(map.get("x-Tag"), "1");
    EXPECT_EQ(map.get_all("X-tag"), (std::vector<std::string_view>{"1", "2", ""}));
    EXPECT_TRUE(map.contains("accept"));
    EXPECT_FALSE(map.contains("Accept-Encoding"));
    EXPECT_FALSE(map.get("Accep").has_value());

    // replace keeps the place of the first field of that name and drops the others.
    map.insert("Last", "z");
    map.replace("X-TAG", "only");
    std::vector<http::HeaderMap::Entry> entries(map.begin(), map.end());
    EXPECT_EQ(entries, (std::vector<http::HeaderMap::Entry>{{"Accept", "a"}, {"X-TAG", "only"}, {"Last", "z"}}));
    map.replace("New", "n");
    EXPECT_EQ((map.end() - 1)->first, "New");

    EXPECT_EQ(map.erase("last"), 1u);
    EXPECT_EQ(map.erase("last"), 0u);
    EXPECT_EQ(map.size(), 3u);
}

// One reading of the announced length for every use of it (the early refusal, the size of a buffer): digits only.
TEST(HeaderMap, ContentLengthIsDigitsWithin64Bits) {
    const struct {
        http::HeaderMap headers;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {{{"Content-Length", "5000000000"}}, 5000000000},
        {{{"content-length", "0"}}, 0},
        {{{"Content-Length", "007"}}, 7},
        {{{"Content-Length", "18446744073709551615"}}, 18446744073709551615u},
        {{}, std::nullopt},
        {{{"Content-Length", ""}}, std::nullopt},
        {{{"Content-Length", "+5000000000"}}, std::nullopt},
        {{{"Content-Length", "-1"}}, std::nullopt},
        {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
        {{{"Content-Length", "12a"}}, std::nullopt},
        {{{"Content-Length", "1 2"}}, std::nullopt},
        {{{"Content-Length", "0x10"}}, std::nullopt},
        {{{"Content-Length", "5, 5"}}, std::nullopt},
        {{{"Content-Length", "5"}, {"content-length", "5"}}, 5},
        {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = c.headers.get("Content-Length");
        EXPECT_EQ(http::content_length(c.headers), c.length) << (value ? *value : "(none)");
    }
}

TEST(HeaderMap, ValidNamesAndValues) {
    struct Case {
        std::string text;
        bool name;
        bool value;
    };
    const Case cases[] = {
        {"Accept", true, true},
        {"x-a_b.c!#$%&'*+^`|~9", true, true},
        {"", false, true},
        {"Two words", false, true},
        {"Colon:", false, true},
        {"caf\xc3\xa9", false, true},
        {"a\tb", false, true},
        {"line\r\nInjected: 1", false, false},
        {"lf\n", false, false},
        {std::string("nul\0", 4), false, false},
        {"del\x7f", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::valid_header_name(c.text), c.name) << c.text;
        EXPECT_EQ(http::valid_header_value(c.text), c.value) << c.text;
    }
}

TEST(ClientBuilder, AProxyTheClientCannotUseFailsTheBuild) {
    struct Case {
        std::string proxy;
        bool usable;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", true},
        {"https://user:pass@proxy.example", true},
        {"socks5h://127.0.0.1:1080", true},
        {"ftp://proxy.example", false},
        {"file:///tmp/proxy", false},
        {"not an address", false},
        {"socks5://", false},
    };
    for (const auto& c : cases) {
        auto client = http::ClientBuilder().proxy(c.proxy).build();
        EXPECT_EQ(client.has_value(), c.usable) << c.proxy;
        if (!client) {
            EXPECT_FALSE(client.error().text().empty());
        }
    }
    // no_proxy afterwards wins over a bad proxy, as does a good proxy given later.
    EXPECT_TRUE(http::ClientBuilder().proxy("ftp://x").no_proxy().build());
    EXPECT_TRUE(http::ClientBuilder().proxy("ftp://x").proxy("http://x:1").build());
}

}  // namespace
