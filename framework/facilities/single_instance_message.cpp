/*
 * Builds and reads the message a later launch sends to the running instance. The message is the
 * working directory, two NUL bytes, then the arguments joined by single NULs, with each part made
 * valid UTF-8. decode_message splits at the first NUL pair; without one, the whole input is the
 * directory and there are no arguments. The file also derives the socket path from the app
 * identifier and reads this process's own arguments.
 */
#include <fstream>
#include <iterator>

#include "quarn/facilities/single_instance.h"

namespace quarn::single_instance {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Ends the directory part; arguments are joined by single NULs, so this pair marks the split after
// a directory that holds no NUL.
constexpr std::string_view kPartSeparator = std::string_view("\0\0", 2);

// Continuation bytes have the form 10xxxxxx: for 0x9F, 0x9F & 0xC0 gives 0x80.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence a lead byte starts, and the range its second byte must lie in
// (Table 3-7 of the Unicode Standard); length 0 for a byte that cannot start one.
struct Lead {
    std::size_t length;
    unsigned char second_min, second_max;
};

// The narrow second-byte ranges reject overlong forms (0xE0, 0xF0), surrogates (0xED) and code
// points past U+10FFFF (0xF4); bytes 0x80 to 0xC1 and 0xF5 upward give length 0.
Lead classify(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

std::vector<std::string> split_at_nul(std::string_view text) {
    std::vector<std::string> parts;
    // Empty text gives no parts, so a single empty argument decodes as none.
    if (text.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\0', start);
        // With no NUL left, end is npos, end - start wraps to a huge count, and substr clamps it
        // to the rest of the text.
        parts.push_back(to_utf8_lossy(text.substr(start, end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Example: identifier org.demo-app becomes /tmp/org_demo_app_si.sock.
std::string socket_path(std::string_view identifier) {
    std::string name(identifier);
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    return "/tmp/" + name + "_si.sock";
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        Lead lead = classify(byte);
        std::size_t valid = 1;  // bytes of a well-formed prefix seen so far
        // A lead byte at the very end of the input, or one whose second byte is out of range,
        // counts as a single invalid byte.
        if (lead.length != 0 && i + 1 < bytes.size()) {
            auto second = static_cast<unsigned char>(bytes[i + 1]);
            if (second >= lead.second_min && second <= lead.second_max) {
                valid = 2;
                while (valid < lead.length && i + valid < bytes.size() &&
                       is_continuation(static_cast<unsigned char>(bytes[i + valid]))) {
                    ++valid;
                }
            }
        }
        if (lead.length != 0 && valid == lead.length) {
            out.append(bytes.substr(i, valid));
        } else {
            out.append(kReplacement);  // one replacement for the whole maximal subpart
        }
        // Example: E2 82 41 gives valid 2 and one replacement, then 41 is read afresh as A,
        // because the byte that stopped the scan is not consumed.
        i += valid;
    }
    return out;
}

std::string encode_message(std::string_view cwd, std::span<const std::string> args) {
    std::string message = to_utf8_lossy(cwd);
    message.append(kPartSeparator);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) message.push_back('\0');
        message.append(to_utf8_lossy(args[i]));
    }
    return message;
}

Message decode_message(std::string_view bytes) {
    auto split = bytes.find(kPartSeparator);
    if (split == std::string_view::npos) return {to_utf8_lossy(bytes), {}};
    return {to_utf8_lossy(bytes.substr(0, split)), split_at_nul(bytes.substr(split + kPartSeparator.size()))};
}

std::vector<std::string> current_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Every argument ends with a NUL byte, the last one included.
    if (!all.empty() && all.back() == '\0') all.pop_back();
    std::vector<std::string> args;
    // A command line that could not be read yields no arguments.
    if (all.empty()) return args;
    std::size_t start = 0;
    for (;;) {
        auto end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

}  // namespace quarn::single_instance
