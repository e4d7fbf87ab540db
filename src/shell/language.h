// The shell's language: Dutch, German or English, picked from the user's first preferred language.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace harlume::shell {

enum class Language : std::uint8_t { Dutch = 0, German = 1, English = 2 };

inline constexpr std::array<std::string_view, 3> LANGUAGE_CODES = {"nl", "de", "en"};

// One text in the three languages, in Language order. A text that carries a value is a template with one "{}".
struct LocalizedText {
    std::array<std::string_view, 3> texts;

    [[nodiscard]] std::string_view in(Language language) const { return texts[static_cast<std::size_t>(language)]; }
    // The text in the current language.
    [[nodiscard]] std::string_view get() const;
    // The template in the current language, its "{}" replaced by `value`.
    [[nodiscard]] std::string format(std::string_view value) const;
};

// The language of the user's first preferred language tag: "nl…" Dutch, "de…" German, anything else (or
// anything that goes wrong) English. Asks the system afresh on every call.
[[nodiscard]] Language current_language();

// The decision on one tag, as current_language makes it.
[[nodiscard]] Language language_of_tag(std::string_view tag);

}  // namespace harlume::shell
