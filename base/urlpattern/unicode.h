// UTF-8 conversion and identifier code points for base/urlpattern (internal).
#pragma once

#include <string>
#include <string_view>

namespace urlpattern::detail {

// UTF-8 decode with the WHATWG decoder's replacement: each maximal invalid subpart becomes U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view bytes);
[[nodiscard]] std::string encode_utf8(std::u32string_view code_points);
// Invalid UTF-8 replaced as above; what the standard's USVString conversion does to its arguments.
[[nodiscard]] std::string to_scalar_values(std::string_view bytes);

// Unicode ID_Start and ID_Continue.
[[nodiscard]] bool is_id_start(char32_t c);
[[nodiscard]] bool is_id_continue(char32_t c);

}  // namespace urlpattern::detail
