// Single instance: the first launch listens on a Unix-domain socket named after the identifier; a later launch hands
// it its working directory and arguments, then ends with status 0 before it touches anything else.
//
// Only a socket of the same user counts: a socket owned by another user, or a peer that runs as another user, is
// treated as if no socket could be used, and the launch runs on without the rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/app.h"

namespace runtime {
class Runtime;
}

namespace quarn::single_instance {

inline constexpr std::string_view kPluginName = "single-instance";

// Called with a later launch's arguments (program path first) and working directory, on a runtime worker thread,
// for one launch at a time, and never before the application's setup hook has run (each launch passes through the
// main thread's event loop on its way). A launch whose message was longer than kMaxMessage still calls it, with no arguments
// and no working directory.
using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// "/tmp/{}_si.sock" with every "." and "-" of the identifier replaced by "_".
[[nodiscard]] std::string socket_path(std::string_view identifier);

struct Message {
    std::string cwd;
    std::vector<std::string> args;
    friend bool operator==(const Message&, const Message&) = default;
};

// The most of a message the first instance keeps; the rest of a longer one is read and dropped.
inline constexpr std::size_t kMaxMessage = 64 * 1024;

// The working directory, two NUL bytes, then the arguments joined by single NUL bytes; each part as UTF-8, with
// every ill-formed sequence replaced by U+FFFD. The end of the connection ends the message.
[[nodiscard]] std::string encode_message(std::string_view cwd, std::span<const std::string> args);
// Splits at the first pair of NUL bytes, then the arguments at single NUL bytes. Never fails.
[[nodiscard]] Message decode_message(std::string_view bytes);

// `bytes` as UTF-8: each maximal ill-formed subpart becomes one U+FFFD, as the Unicode Standard recommends.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// This process's arguments as the system received them, program path first.
[[nodiscard]] std::vector<std::string> current_arguments();

// How long the first instance waits for a later launch to finish its message before it drops the connection.
inline constexpr std::chrono::steady_clock::duration kReadLimit = std::chrono::seconds(5);

// The facility; register it first so that a later launch ends before any other facility runs. The listener runs
// on `tasks` (the process-wide runtime by default).
[[nodiscard]] std::unique_ptr<Plugin> plugin(Callback callback);
[[nodiscard]] std::unique_ptr<Plugin> plugin(Callback callback, runtime::Runtime& tasks,
                                             std::chrono::steady_clock::duration read_limit = kReadLimit);

}  // namespace quarn::single_instance
