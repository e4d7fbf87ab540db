/*
 * Prints "file:line: message", plus ": cause" when a cause is given, to standard error, flushes it
 * and aborts; it never returns.
 */
#include <cstdio>
#include <cstdlib>

#include "quarn/error.h"

namespace quarn {

void fatal(std::string_view message, std::string_view cause, std::source_location location) {
    std::fprintf(stderr, "%s:%u: %.*s", location.file_name(), static_cast<unsigned>(location.line()),
                 static_cast<int>(message.size()), message.data());
    if (!cause.empty()) std::fprintf(stderr, ": %.*s", static_cast<int>(cause.size()), cause.data());
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quarn
