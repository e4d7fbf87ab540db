/*
 * Decides the shell's language from the first system-preferred tag and fills localized templates
 * in it.
 */
#include "shell/language.h"

#include "quarn/facilities/preferred_languages.h"

namespace harlume::shell {

Language language_of_tag(std::string_view tag) {
    auto lowered = quarn::unicode_lowercase(tag);
    // A tag that cannot be lowered or is shorter than two characters gives English; "DE-at" lowers
    // to "de-at" and gives German.
    if (!lowered || lowered->size() < 2) return Language::English;
    const std::string_view prefix = std::string_view(*lowered).substr(0, 2);
    if (prefix == "nl") return Language::Dutch;
    if (prefix == "de") return Language::German;
    return Language::English;
}

Language current_language() {
    auto languages = quarn::preferred_languages();
    if (!languages || languages->empty()) return Language::English;
    // Only the first entry counts; later ones are never consulted.
    return language_of_tag(languages->front());
}

std::string_view LocalizedText::get() const { return in(current_language()); }

std::string LocalizedText::format(std::string_view value) const {
    std::string text(get());
    // Only the first "{}" is replaced; a template without one comes back unchanged.
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace harlume::shell
