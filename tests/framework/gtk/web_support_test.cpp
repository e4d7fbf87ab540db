#include "web_support.h"

#include <gtest/gtest.h>

namespace quarn::gtk {
namespace {

TEST(GtkLanguageTags, FollowGlibLanguageNames) {
    const char* const environment[] = {"nl_NL.UTF-8", "nl_NL", "nl.UTF-8", "nl", "de_DE@euro", "C.UTF-8", "C",
                                       "POSIX", nullptr};
    EXPECT_EQ(language_tags(environment), (std::vector<std::string>{"nl-NL", "nl", "de-DE"}));
    const char* const only_c[] = {"C", nullptr};
    EXPECT_TRUE(language_tags(only_c).empty());
}

TEST(GtkAppContentUrl, JoinsPathWithoutLeadingSlash) {
    EXPECT_EQ(app_content_url("index.html"), "quarn://localhost/index.html");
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
    EXPECT_EQ(std::get<nlohmann::json>(json->body), nlohmann::json({{"n", 1}}));

    auto bytes = parse_bridge_message(
        R"({"cmd":"upload","key":"k1","payload":[0,7,255],"bytes":true,"href":"quarn://localhost/","opaque":true})");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->opaque_origin);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->body), (std::vector<std::uint8_t>{0, 7, 255}));

    // A name is every byte of it.
    auto nul = parse_bridge_message(
        R"({"cmd":"desktop_unread\u0000junk","key":"k1","payload":{},"href":"h","opaque":false})");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->command, std::string("desktop_unread\0junk", 19));
}

TEST(GtkBridgeMessage, WrongShapesAreDropped) {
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
    EXPECT_EQ(nlohmann::json::parse(bridge_reply(true, nlohmann::json())), nlohmann::json({{"ok", true}, {"value", nullptr}}));
}

}  // namespace
}  // namespace quarn::gtk
