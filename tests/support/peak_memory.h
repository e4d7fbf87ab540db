// The peak resident memory of the test's own process (Linux: VmHWM), measured afresh from a given moment on.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace harlume::testing {

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) and pads every block, so in such a build a
// peak says little about what the code holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool PEAK_MEMORY_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool PEAK_MEMORY_MEANINGFUL = false;
#else
inline constexpr bool PEAK_MEMORY_MEANINGFUL = true;
#endif
#else
inline constexpr bool PEAK_MEMORY_MEANINGFUL = true;
#endif

// Lowers the peak to what the process holds now (Linux 4.0 and later), so that earlier tests of the same process
// do not count.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident set size in bytes since the process started or since reset_peak_memory(); 0 when unknown.
inline std::size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace harlume::testing
