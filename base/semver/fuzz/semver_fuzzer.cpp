// Fuzz entry point: whatever parses must print back to the same text and reparse to the same value.
#include "base/semver/semver.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = semver::parse(input);
    if (!parsed) {
        if (parsed.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    // The grammar has one spelling per value, so printing gives the input back.
    const std::string printed = parsed->to_string();
    if (printed != input) {
        std::abort();
    }
    const auto reparsed = semver::parse(printed);
    if (!reparsed || *reparsed != *parsed || semver::compare(*reparsed, *parsed) != 0) {
        std::abort();
    }
    return 0;
}
