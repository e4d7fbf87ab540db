#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file/read.h"
#include "quarn/facilities/window_state.h"
#include "unique_fd.h"

namespace quarn::window_state {
namespace {

using nlohmann::json;

// Reads the file's object straight into WindowStates, without building a JSON document first: time and memory stay
// linear in the file however many labels it holds. The rules are those of a document read whole: every state needs
// all ten keys with values of their types and ranges, other keys are passed over, and of repeated keys or labels the
// last one counts.
class StatesReader final : public nlohmann::json_sax<json> {
public:
    std::optional<WindowStates> take() { return done_ ? std::optional(std::move(states_)) : std::nullopt; }

    bool null() override { return value(Value{}); }
    bool boolean(bool flag) override { return value(Value{Value::Boolean, flag}); }
    bool number_integer(number_integer_t number) override {
        return value(Value{Value::Signed, false, 0, static_cast<std::int64_t>(number)});
    }
    bool number_unsigned(number_unsigned_t number) override {
        return value(Value{Value::Unsigned, false, static_cast<std::uint64_t>(number)});
    }
    bool number_float(number_float_t, const string_t&) override { return value(Value{}); }
    bool string(string_t&) override { return value(Value{}); }
    bool binary(binary_t&) override { return value(Value{}); }

    bool start_object(std::size_t) override {
        if (skipping_ > 0 || (depth_ == 2 && !known_key())) return skip_into();
        if (depth_ == 0 || depth_ == 1) {
            if (depth_ == 1) fields_ = {};
            ++depth_;
            return true;
        }
        return false;  // an object where a state's own value belongs
    }
    bool end_object() override {
        if (skipping_ > 0) return skip_out();
        if (depth_ == 2) {
            if (auto state = complete()) {
                damaged_.erase(label_);
                states_.insert_or_assign(std::move(label_), *state);
            } else {
                states_.erase(label_);
                damaged_.insert(std::move(label_));
            }
        } else if (depth_ == 1) {
            done_ = damaged_.empty();
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skipping_ > 0 || (depth_ == 2 && !known_key())) return skip_into();
        return false;
    }
    bool end_array() override { return skip_out(); }
    bool key(string_t& name) override {
        if (skipping_ > 0) return true;
        if (depth_ == 1) {
            label_ = std::move(name);
        } else {
            key_ = std::move(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Value {
        enum Kind { Other, Boolean, Unsigned, Signed } kind = Other;
        bool flag = false;
        std::uint64_t unsigned_number = 0;
        std::int64_t signed_number = 0;
    };
    static constexpr std::array<std::string_view, 10> kKeys{"width",  "height",    "x",       "y",         "prev_x",
                                                             "prev_y", "maximized", "visible", "decorated", "fullscreen"};

    [[nodiscard]] std::optional<std::size_t> key_index() const {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] == key_) return i;
        }
        return std::nullopt;
    }
    [[nodiscard]] bool known_key() const { return key_index().has_value(); }

    bool value(const Value& read) {
        if (skipping_ > 0) return true;
        if (depth_ != 2) return false;  // only states, by label, at the top; only an object at all
        if (auto index = key_index()) fields_[*index] = read;
        return true;
    }
    bool skip_into() {
        if (depth_ < 2) return false;
        ++skipping_;
        return true;
    }
    bool skip_out() {
        if (skipping_ == 0) return false;
        --skipping_;
        return true;
    }

    [[nodiscard]] std::optional<WindowState> complete() const {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
        const auto size = [this](std::size_t i) -> std::optional<std::uint32_t> {
            const auto& field = fields_[i];
            if (!field || field->kind != Value::Unsigned) return std::nullopt;
            if (field->unsigned_number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            return static_cast<std::uint32_t>(field->unsigned_number);
        };
        const auto place = [this](std::size_t i) -> std::optional<std::int32_t> {
            const auto& field = fields_[i];
            if (field && field->kind == Value::Unsigned && field->unsigned_number <= kMax) {
                return static_cast<std::int32_t>(field->unsigned_number);
            }
            if (field && field->kind == Value::Signed && field->signed_number >= kMin) {
                return static_cast<std::int32_t>(field->signed_number);
            }
            return std::nullopt;
        };
        const auto flag = [this](std::size_t i) -> std::optional<bool> {
            const auto& field = fields_[i];
            if (!field || field->kind != Value::Boolean) return std::nullopt;
            return field->flag;
        };
        auto width = size(0), height = size(1);
        auto x = place(2), y = place(3), prev_x = place(4), prev_y = place(5);
        auto maximized = flag(6), visible = flag(7), decorated = flag(8), fullscreen = flag(9);
        if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated || !fullscreen) {
            return std::nullopt;
        }
        return WindowState{*width, *height, *x, *y, *prev_x, *prev_y, *maximized, *visible, *decorated, *fullscreen};
    }

    WindowStates states_;
    std::set<std::string, std::less<>> damaged_;  // labels whose latest state is not a whole one
    std::string label_;
    std::string key_;
    std::array<std::optional<Value>, kKeys.size()> fields_;
    int depth_ = 0;         // 1 inside the file's object, 2 inside a state
    std::size_t skipping_ = 0;  // nesting inside a value that is passed over
    bool done_ = false;
};

std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

std::string serialize(const WindowStates& states) {
    if (states.empty()) return "{}";
    // Written line by line rather than through an ordered JSON object, whose inserts search its keys one by one: the
    // file may hold many labels of windows this program does not have.
    constexpr std::size_t kTypicalEntry = 256;
    std::string text;
    text.reserve(states.size() * kTypicalEntry);
    text = "{";
    const auto line = [&text](std::string_view key, std::string_view value, std::string_view end = ",\n") {
        text.append("    \"").append(key).append("\": ").append(value).append(end);
    };
    const auto number = [](auto value) { return std::to_string(value); };
    const auto flag = [](bool value) { return value ? std::string_view("true") : std::string_view("false"); };
    bool first = true;
    for (const auto& [label, state] : states) {
        text.append(first ? "\n  " : ",\n  ");
        first = false;
        // Replacing ill-formed UTF-8 in a label keeps dump() from throwing.
        text.append(json(label).dump(-1, ' ', false, json::error_handler_t::replace)).append(": {\n");
        line("width", number(state.width));
        line("height", number(state.height));
        line("x", number(state.x));
        line("y", number(state.y));
        line("prev_x", number(state.prev_x));
        line("prev_y", number(state.prev_y));
        line("maximized", flag(state.maximized));
        line("visible", flag(state.visible));
        line("decorated", flag(state.decorated));
        line("fullscreen", flag(state.fullscreen), "\n");
        text.append("  }");
    }
    text.append("\n}");
    return text;
}

std::optional<WindowStates> parse(std::string_view text) {
    StatesReader reader;
    if (!json::sax_parse(text, &reader)) return std::nullopt;
    return reader.take();
}

WindowStates load(const std::filesystem::path& path) {
    // A file that is not a regular one (a FIFO, a device, a link to one) is damaged, and so is one too large to be a
    // window state.
    const auto text = file::read_regular_file(path, kMaxFileSize);
    if (!text) return {};
    return parse(*text).value_or(WindowStates{});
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
