#include "web_support.h"

#include <gtest/gtest.h>

#include "page_text.h"

namespace quarn::gtk {
namespace {

TEST(GtkLanguageTags, FollowGlibLanguageNames) {
    // The array ends in nullptr. Codesets and modifiers are stripped, so "nl_NL.UTF-8" and "nl_NL"
    // give one "nl-NL" and "de_DE@euro" gives "de-DE". C and POSIX give no tag.
    const char* const environment[] = {"nl_NL.UTF-8", "nl_NL", "nl.UTF-8", "nl", "de_DE@euro", "C.UTF-8", "C",
                                       "POSIX", nullptr};
    EXPECT_EQ(language_tags(environment), (std::vector<std::string>{"nl-NL", "nl", "de-DE"}));
    const char* const only_c[] = {"C", nullptr};
    // With only the C locale the result is empty, not a default tag.
    EXPECT_TRUE(language_tags(only_c).empty());
}

TEST(GtkAppContentUrl, JoinsPathWithoutLeadingSlash) {
    EXPECT_EQ(app_content_url("index.html"), "quarn://localhost/index.html");
    // A leading slash is dropped, so both forms give one URL. An empty path gives the root, and
    // spaces are kept as written rather than percent-encoded.
    EXPECT_EQ(app_content_url("/index.html"), "quarn://localhost/index.html");
    EXPECT_EQ(app_content_url(""), "quarn://localhost/");
    EXPECT_EQ(app_content_url("docs/a b.html"), "quarn://localhost/docs/a b.html");
}

TEST(GtkBridgeMessage, CarriesCommandKeyAndJsonOrBytes) {
    auto json = parse_bridge_message(
        R"({"cmd":"ping","key":"k1","payload":{"n":1},"href":"quarn://localhost/","opaque":false})");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->command, "ping");
    EXPECT_EQ(json->invoke_key, "k1");
    EXPECT_EQ(json->document_url, "quarn://localhost/");
    EXPECT_FALSE(json->opaque_origin);
    // Without "bytes" the payload stays a JSON value in the body variant.
    EXPECT_EQ(std::get<nlohmann::json>(json->body), nlohmann::json({{"n", 1}}));

    auto bytes = parse_bridge_message(
        R"({"cmd":"upload","key":"k1","payload":[0,7,255],"bytes":true,"href":"quarn://localhost/","opaque":true})");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->opaque_origin);
    // With "bytes": true the payload array becomes a byte vector, one byte per integer element.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->body), (std::vector<std::uint8_t>{0, 7, 255}));

    // A name is every byte of it.
    auto nul = parse_bridge_message(
        R"({"cmd":"desktop_unread\u0000junk","key":"k1","payload":{},"href":"h","opaque":false})");
    ASSERT_TRUE(nul);
    // The explicit length 19 keeps the NUL and the "junk" after it in the expected string.
    EXPECT_EQ(nul->command, std::string("desktop_unread\0junk", 19));
}

// What JSON.stringify writes for a page's string, and what the bridge makes of it.
TEST(GtkPageText, ALoneSurrogateBecomesTheReplacementCharacter) {
    struct Case {
        std::string json;
        std::string replaced;  // the JSON text after the replacement
        bool lone;
    };
    const std::vector<Case> cases{
        {R"("desktop_unread")", R"("desktop_unread")", false},
        {R"("desktop_unread\ud800")", R"("desktop_unread\ufffd")", true},
        {R"("desktop_unrea\ud800d")", R"("desktop_unrea\ufffdd")", true},
        {R"("\udc00desktop_unread")", R"("\ufffddesktop_unread")", true},
        {R"("\uDBFF")", R"("\ufffd")", true},
        // A pair, escaped or as UTF-8, is a character like any other.
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")", false},
        {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\"", false},
        // A low surrogate first, a high one last, two highs before a low: only the unpaired ones go.
        {R"("\ude00\ud83d")", R"("\ufffd\ufffd")", true},
        {R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")", true},
        {R"("\ud800\u0041")", R"("\ufffd\u0041")", true},
        // An escaped backslash followed by the letters of an escape is text.
        {R"("\\ud800")", R"("\\ud800")", false},
        {R"("\\\ud800")", R"("\\\ufffd")", true},
        {R"("a\u0000b\"\ud800")", R"("a\u0000b\"\ufffd")", true},
        // In keys and values of an argument object alike.
        {R"({"count\udfff":1,"title":["\ud801"]})", R"({"count\ufffd":1,"title":["\ufffd"]})", true},
    };
    for (const auto& [json, replaced, lone] : cases) {
        SCOPED_TRACE(json);
        std::string text = json;
        // The text is rewritten in place, and the result tells whether any lone surrogate was
        // replaced.
        EXPECT_EQ(replace_lone_surrogates(text), lone);
        EXPECT_EQ(text, replaced);
        // Each rewritten text must still be valid JSON, since the replacement is an escape and not
        // raw bytes.
        EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
    }
    std::string shown = R"("desktop_unread\ud800")";
    (void)replace_lone_surrogates(shown);
    EXPECT_EQ(nlohmann::json::parse(shown), "desktop_unread\xEF\xBF\xBD");
}

TEST(GtkBridgeMessage, MarksANameThatHeldALoneSurrogate) {
    const auto marked = parse_bridge_message(
        R"({"cmd":"desktop_unread\ufffd","cmdWellFormed":false,"key":"k","payload":{},"href":"h","opaque":false})");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->command, "desktop_unread\xEF\xBF\xBD");
    // The name already carries U+FFFD; only the flag tells it apart from a name that held that
    // character.
    EXPECT_FALSE(marked->command_well_formed);
    // An explicit true and an absent flag both count as well formed.
    for (const char* well_formed : {R"("cmdWellFormed":true,)", ""}) {
        const auto plain = parse_bridge_message(std::string(R"({"cmd":"desktop_unread\ufffd",)") + well_formed +
                                                R"("key":"k","payload":{},"href":"h","opaque":false})");
        ASSERT_TRUE(plain) << well_formed;
        EXPECT_TRUE(plain->command_well_formed);
    }
    // The flag must be a boolean: 0 drops the whole message.
    EXPECT_FALSE(parse_bridge_message(
        R"({"cmd":"c","cmdWellFormed":0,"key":"k","payload":{},"href":"h","opaque":false})"));
}

TEST(GtkBridgeMessage, WrongShapesAreDropped) {
    // Each shape lacks a required field or has one of the wrong type. cmd, key and href must be
    // strings, payload must be present and opaque must be a boolean. With bytes, the payload must
    // be an array of integers from 0 to 255.
    for (const char* text : {
             "not json",
             "[1,2]",
             R"({"opaque":false,"key":"k","payload":{},"href":"h"})",
             R"({"opaque":false,"cmd":5,"key":"k","payload":{},"href":"h"})",
             R"({"opaque":false,"cmd":"c","payload":{},"href":"h"})",
             R"({"opaque":false,"cmd":"c","key":null,"payload":{},"href":"h"})",
             R"({"opaque":false,"cmd":"c","key":"k","href":"h"})",
             R"({"opaque":false,"cmd":"c","key":"k","payload":{},"href":7})",
             R"({"opaque":false,"cmd":"c","key":"k","payload":{}})",
             R"({"opaque":false,"cmd":"c","key":"k","payload":{"0":1},"bytes":true,"href":"h"})",
             R"({"opaque":false,"cmd":"c","key":"k","payload":[256],"bytes":true,"href":"h"})",
             R"({"opaque":false,"cmd":"c","key":"k","payload":[-1],"bytes":true,"href":"h"})",
             R"({"opaque":false,"cmd":"c","key":"k","payload":[1.5],"bytes":true,"href":"h"})",
             R"({"cmd":"c","key":"k","payload":{},"href":"h"})",
             R"({"opaque":"false","cmd":"c","key":"k","payload":{},"href":"h"})",
         }) {
        EXPECT_FALSE(parse_bridge_message(text)) << text;
    }
}

TEST(GtkBridgeReply, IsAnObjectWithOkAndValue) {
    EXPECT_EQ(nlohmann::json::parse(bridge_reply(false, "not allowed")),
              nlohmann::json({{"ok", false}, {"value", "not allowed"}}));
    // A null value is kept as "value": null rather than left out.
    EXPECT_EQ(nlohmann::json::parse(bridge_reply(true, nlohmann::json())), nlohmann::json({{"ok", true}, {"value", nullptr}}));
}

}  // namespace
}  // namespace quarn::gtk
