// Fuzz entry point: whatever parses must format, and the formatted text must parse to the same value.
#include "base/time/rfc3339.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = rfc3339::parse(input);
    if (!parsed) {
        if (parsed.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    const auto formatted = rfc3339::format(*parsed);
    if (!formatted) {
        std::abort();
    }
    const auto reparsed = rfc3339::parse(*formatted);
    if (!reparsed || *reparsed != *parsed) {
        std::abort();
    }
    return 0;
}
