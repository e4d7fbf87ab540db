// The tray menu's texts in the three languages, as built on the headless backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/context.h"
#include "quarn/facilities/autostart.h"
#include "quarn/headless.h"
#include "shell/tray.h"

namespace {

// The texts of the menu's items in display order, separator included (as "").
std::vector<std::string> menu_texts_in(const char* language) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    ::setenv("LANGUAGE", language, 1);
    quarn::Builder builder;
    builder.plugin(quarn::autostart::plugin({}));
    auto app = builder.build(harlume::config::build_app_context(harlume::config::ASSET_TABLE));
    if (!app) {
        ADD_FAILURE() << app.error().message;
        return {};
    }
    auto menu = harlume::shell::build_tray_menu(app->handle());
    ::unsetenv("LANGUAGE");
    if (!menu) {
        ADD_FAILURE() << menu.error().message;
        return {};
    }
    std::vector<std::string> texts;
    for (const auto& item : menu->menu.items()) texts.push_back(item.text().value_or("<error>"));
    return texts;
}

TEST(TrayTexts, DutchGermanAndEnglishForEverythingElse) {
    struct Case {
        const char* language;
        std::vector<std::string> texts;
    };
    const std::vector<std::string> english{"Harlume 0.3.2", "",     "Open Harlume", "Open at login",
                                           "Check for updates", "Quit"};
    const Case cases[] = {
        {"nl", {"Harlume 0.3.2", "", "Harlume openen", "Openen bij inloggen", "Zoeken naar updates", "Afsluiten"}},
        {"de_DE", {"Harlume 0.3.2", "", "Harlume öffnen", "Beim Anmelden öffnen",
                   "Nach Updates suchen", "Beenden"}},
        {"fr", english},
        {"en", english},
    };
    for (const auto& c : cases) EXPECT_EQ(menu_texts_in(c.language), c.texts) << c.language;
}

}  // namespace
