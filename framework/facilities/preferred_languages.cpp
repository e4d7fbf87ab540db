#include "quarn/facilities/preferred_languages.h"

#include <glib.h>

namespace quarn {

std::optional<std::vector<std::string>> preferred_languages() {
    // GLib reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in this order, and notices when they change.
    const gchar* const* names = g_get_language_names();
    if (names == nullptr) return std::nullopt;
    std::vector<std::string> languages;
    for (; *names != nullptr; ++names) languages.emplace_back(*names);
    return languages;
}

std::optional<std::string> unicode_lowercase(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result(lowered);
    g_free(lowered);
    return result;
}

}  // namespace quarn
