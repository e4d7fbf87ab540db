/*
 * Reads this process's own command line from /proc and replaces the running image with another
 * program. process_arguments splits the NUL-separated cmdline into words. exec_program builds a
 * null-terminated argv with the program path as its first word, then calls execv, and calls fatal
 * if execv returns.
 */
#include "quarn/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "backend.h"

namespace quarn {

std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // A trailing NUL ends the loop without an empty word, and an unterminated last piece is kept
    // whole; "a\0b\0" gives {"a","b"}, and an unreadable file gives no words.
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        arguments.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

}  // namespace quarn

namespace quarn::detail {

void exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // execv discards stdio buffers, so pending output is written first.
    std::fflush(nullptr);
    // The sockets, pipes and files of this run are not the new program's.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(words.front().c_str(), argv.data());
    fatal("failed to restart the application", std::strerror(errno));
}

}  // namespace quarn::detail
