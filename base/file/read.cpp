/*
 * Opens the path without blocking, checks the open descriptor with fstat, then reads in 64 KiB
 * pieces until read() returns zero.
 */
#include "base/file/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace file {

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    // The checks apply to the descriptor already opened, so they describe the same file that
    // read() then takes. A negative st_size is refused before the unsigned cast.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<std::uintmax_t>(info.st_size) <= max_size) {
        text.emplace();
        text->reserve(static_cast<std::size_t>(info.st_size));
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) text.reset();
            if (got <= 0) break;
            text->append(buffer, static_cast<std::size_t>(got));
            if (text->size() > max_size) {  // it grew while being read
                text.reset();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

}  // namespace file
