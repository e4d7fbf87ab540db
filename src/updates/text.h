// UTF-8 helpers of the update policy: validity, and trimming white space in the Unicode sense.
#pragma once

#include <string_view>

namespace harlume::updates {

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without the characters of the Unicode White_Space property at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace harlume::updates
