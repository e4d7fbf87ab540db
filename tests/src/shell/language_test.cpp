#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/language.h"

namespace {

using harlume::shell::Language;

TEST(Language, FirstTwoBytesOfTheLoweredTag) {
    struct Case {
        std::string tag;
        Language language;
    };
    const Case cases[] = {
        {"NL-nl", Language::Dutch}, {"nl", Language::Dutch},      {"nl_BE.UTF-8", Language::Dutch},
        {"dE", Language::German},   {"de-AT", Language::German},  {"n", Language::English},
        {"", Language::English},    {"fr-FR", Language::English}, {"en-GB", Language::English},
        {"C", Language::English},   {std::string("n\xff"), Language::English},  // not UTF-8
        {"\xc3\x9c", Language::English},                                         // "Ü": two bytes, no match
    };
    for (const auto& c : cases) EXPECT_EQ(harlume::shell::language_of_tag(c.tag), c.language) << c.tag;
}

TEST(Language, OnlyTheFirstPreferredLanguageCountsAndItIsAskedAfreshEachTime) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANGUAGE", "fr_FR:de_DE", 1);
    EXPECT_EQ(harlume::shell::current_language(), Language::English);
    ::setenv("LANGUAGE", "nl", 1);
    EXPECT_EQ(harlume::shell::current_language(), Language::Dutch);
    ::setenv("LANGUAGE", "de_CH", 1);
    EXPECT_EQ(harlume::shell::current_language(), Language::German);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LANG");
    EXPECT_EQ(harlume::shell::current_language(), Language::English);  // no preference: "C"
}

TEST(LocalizedText, SelectsByLanguageAndFillsTheTemplate) {
    const harlume::shell::LocalizedText text{{"versie {} (nl)", "Version {} (de)", "version {} (en)"}};
    EXPECT_EQ(text.in(Language::German), "Version {} (de)");
    ::setenv("LANGUAGE", "nl", 1);
    EXPECT_EQ(text.format("1.2.3"), "versie 1.2.3 (nl)");
    ::unsetenv("LANGUAGE");
}

}  // namespace
