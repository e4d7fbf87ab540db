#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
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
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [label, state] : states) {
        nlohmann::ordered_json entry;
        entry["width"] = state.width;
        entry["height"] = state.height;
        entry["x"] = state.x;
        entry["y"] = state.y;
        entry["prev_x"] = state.prev_x;
        entry["prev_y"] = state.prev_y;
        entry["maximized"] = state.maximized;
        entry["visible"] = state.visible;
        entry["decorated"] = state.decorated;
        entry["fullscreen"] = state.fullscreen;
        document[label] = std::move(entry);
    }
    // Replacing ill-formed UTF-8 in a label keeps dump() from throwing.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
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
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
        facilities::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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
