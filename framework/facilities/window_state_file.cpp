#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "quarn/facilities/window_state.h"
#include "unique_fd.h"

namespace quarn::window_state {
namespace {

using nlohmann::json;

std::optional<std::uint32_t> read_unsigned(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> read_signed(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    auto value = found->get<std::int64_t>();
    if (value < kMin || value > kMax) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<bool> read_bool(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<WindowState> read_state(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto width = read_unsigned(object, "width");
    auto height = read_unsigned(object, "height");
    auto x = read_signed(object, "x");
    auto y = read_signed(object, "y");
    auto prev_x = read_signed(object, "prev_x");
    auto prev_y = read_signed(object, "prev_y");
    auto maximized = read_bool(object, "maximized");
    auto visible = read_bool(object, "visible");
    auto decorated = read_bool(object, "decorated");
    auto fullscreen = read_bool(object, "fullscreen");
    if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated || !fullscreen) {
        return std::nullopt;
    }
    return WindowState{*width, *height, *x, *y, *prev_x, *prev_y, *maximized, *visible, *decorated, *fullscreen};
}

std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

std::string serialize(const WindowStates& states) {
    if (states.empty()) return "{}";
    // Written line by line rather than through an ordered JSON object, whose inserts search its keys one by one: the
    // file may hold many labels of windows this program does not have.
    std::string text = "{";
    const char* separator = "\n";
    for (const auto& [label, state] : states) {
        text += separator;
        separator = ",\n";
        // Replacing ill-formed UTF-8 in a label keeps dump() from throwing.
        text += "  " + json(label).dump(-1, ' ', false, json::error_handler_t::replace) + ": {\n";
        const auto line = [&text](std::string_view key, const auto& value, bool last = false) {
            text += "    \"";
            text += key;
            text += "\": ";
            text += json(value).dump();
            text += last ? "\n" : ",\n";
        };
        line("width", state.width);
        line("height", state.height);
        line("x", state.x);
        line("y", state.y);
        line("prev_x", state.prev_x);
        line("prev_y", state.prev_y);
        line("maximized", state.maximized);
        line("visible", state.visible);
        line("decorated", state.decorated);
        line("fullscreen", state.fullscreen, /*last=*/true);
        text += "  }";
    }
    text += "\n}";
    return text;
}

std::optional<WindowStates> parse(std::string_view text) {
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;  // also the "discarded" value of a parse error
    WindowStates states;
    for (const auto& [label, value] : document.items()) {
        auto state = read_state(value);
        if (!state) return std::nullopt;
        states.emplace(label, *state);
    }
    return states;
}

WindowStates load(const std::filesystem::path& file) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; a file that is not a regular one (a FIFO, a
    // device, a link to one) is damaged, and so is one too large to be a window state.
    facilities::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) return {};
    struct stat info {};
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxFileSize) return {};

    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxFileSize) return {};  // it grew while being read
    }
    return parse(text).value_or(WindowStates{});
}

Result<> save(const std::filesystem::path& file, const WindowStates& states) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return fail("could not create " + file.parent_path().string() + ": " + error.message());

    std::string text = serialize(states);
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    {
        // A fresh file: whatever a crash or someone else left under the name (a FIFO would block the exit, a link
        // would be written through) is removed first.
        ::unlink(temporary.c_str());
        facilities::UniqueFd out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) return fail(errno_text("could not create", temporary, errno));
        std::string_view rest = text;
        while (!rest.empty()) {
            ssize_t written = ::write(out.get(), rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                int write_error = errno;
                ::unlink(temporary.c_str());
                return fail(errno_text("could not write", temporary, write_error));
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        // The new text must be on disk before the rename makes it the file.
        if (::fsync(out.get()) != 0) {
            int sync_error = errno;
            ::unlink(temporary.c_str());
            return fail(errno_text("could not write", temporary, sync_error));
        }
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        int rename_error = errno;
        ::unlink(temporary.c_str());
        return fail(errno_text("could not replace", file, rename_error));
    }
    return {};
}

bool on_a_monitor(const WindowState& state, const std::vector<Monitor>& monitors) {
    const std::int64_t left = state.x;
    const std::int64_t top = state.y;
    const std::int64_t right = left + state.width;
    const std::int64_t bottom = top + state.height;
    const std::pair<std::int64_t, std::int64_t> corners[] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
    for (const Monitor& monitor : monitors) {
        const std::int64_t m_left = monitor.position.x;
        const std::int64_t m_top = monitor.position.y;
        const std::int64_t m_right = m_left + monitor.size.width;
        const std::int64_t m_bottom = m_top + monitor.size.height;
        for (auto [cx, cy] : corners) {
            if (cx >= m_left && cx <= m_right && cy >= m_top && cy <= m_bottom) return true;
        }
    }
    return false;
}

}  // namespace quarn::window_state
