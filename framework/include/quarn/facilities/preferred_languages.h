// The user's language settings and the text operations that go with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The user's preferred languages, most preferred first, as the system gives them ("nl_NL.UTF-8", "de", ...);
// nullopt when the system gives no list. Asked afresh on every call.
[[nodiscard]] std::optional<std::vector<std::string>> preferred_languages();

// Full Unicode lower-casing of UTF-8 text; nullopt when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> unicode_lowercase(std::string_view text);

}  // namespace quarn
