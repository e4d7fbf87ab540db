/*
 * Writes and removes the files that make an application start at login: an XDG desktop entry or a
 * LaunchAgent property list. AutoLaunchManager chooses the file's path from its mechanism and
 * builds its text from the absolute executable path and arguments. It treats the file's existence
 * as the enabled state. In a desktop entry each Exec argument is quoted and then escaped as a
 * string value; plist values are XML-escaped.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarn/facilities/autostart.h"
#include "unique_fd.h"

namespace quarn::autostart {
namespace {

// An argument that is empty or holds any of these characters is wrapped in double quotes.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes each of these characters gets a backslash in front.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// A value of type string in a desktop entry: backslash and control characters as escapes.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    // Only a leading space becomes \s; " a b" gives "\sa b".
    if (out.starts_with(' ')) out.replace(0, 1, "\\s");
    return out;
}

std::string error_text(std::string_view what, const std::filesystem::path& path, const std::string& cause) {
    return std::string(what) + " " + path.string() + ": " + cause;
}

Result<> write_file(const std::filesystem::path& path, std::string_view text) {
    // O_TRUNC overwrites an earlier entry; a new file gets mode 0644 less the umask.
    facilities::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return fail(error_text("could not write", path, std::strerror(errno)));
    // write may write only part of the text or be interrupted, so the loop resumes after the
    // written bytes.
    while (!text.empty()) {
        ssize_t written = ::write(out.get(), text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(error_text("could not write", path, std::strerror(errno)));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    // An error such as a denied permission counts as not existing.
    return std::filesystem::exists(path, error);
}

}  // namespace

// Only &, < and > are replaced; quotes pass through unchanged.
std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string launch_agent_plist(const LaunchAgent& agent) {
    std::string bundles;
    for (const auto& identifier : agent.associated_bundle_identifiers) {
        bundles += "<string>" + escape_xml(identifier) + "</string>";
    }
    std::string arguments;
    for (const auto& argument : agent.program_arguments) {
        arguments += "<string>" + escape_xml(argument) + "</string>";
    }
    // extra, when present, goes in raw after RunAtLoad, without escaping.
    std::string extra = agent.extra ? *agent.extra + "\n  " : std::string();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "  <dict>\n"
           "  <key>Label</key>\n"
           "  <string>" + escape_xml(agent.label) + "</string>\n"
           "  <key>AssociatedBundleIdentifiers</key>\n"
           "  <array>" + bundles + "</array>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>" + arguments + "</array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "  " + extra + "</dict>\n"
           "</plist>";
}

// The backslashes added inside quotes are doubled again by escape_string_value. For example, say
// "hi" becomes "say \"hi\"" and then "say \\"hi\\"", and 50% becomes 50%%.
std::string quote_exec_argument(std::string_view argument) {
    const bool quoted = argument.empty() || argument.find_first_of(kExecReserved) != std::string_view::npos;
    std::string out;
    if (quoted) out += '"';
    for (char c : argument) {
        // A percent sign is doubled whether or not the argument is quoted.
        if (c == '%') {
            out += "%%";
        } else {
            if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    if (quoted) out += '"';
    return escape_string_value(out);
}

std::string desktop_entry(std::string_view name, std::span<const std::string> command) {
    std::string exec;
    for (const auto& argument : command) {
        if (!exec.empty()) exec += ' ';
        exec += quote_exec_argument(argument);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + escape_string_value(name) + "\n"
           "Exec=" + exec + "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "Terminal=false\n";
}

AutoLaunchManager::AutoLaunchManager(Mechanism mechanism, std::string label, std::filesystem::path app_path,
                                     std::vector<std::string> args)
    : mechanism_(mechanism), label_(std::move(label)), app_path_(std::move(app_path)), args_(std::move(args)) {}

// XDG_CONFIG_HOME is used only when it holds an absolute path, else ~/.config/autostart; a
// LaunchAgent always goes under ~/Library/LaunchAgents.
Result<std::filesystem::path> AutoLaunchManager::entry_path() const {
    if (mechanism_ == Mechanism::XdgAutostart) {
        if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
            return std::filesystem::path(config) / "autostart" / (label_ + ".desktop");
        }
    }
    // An empty identifier serves here because only home_dir is called.
    auto home = PathResolver(std::string()).home_dir();
    if (!home) return std::unexpected(home.error());
    if (mechanism_ == Mechanism::XdgAutostart) return *home / ".config" / "autostart" / (label_ + ".desktop");
    return *home / "Library" / "LaunchAgents" / (label_ + ".plist");
}

Result<std::string> AutoLaunchManager::entry_text() const {
    if (!file_exists(app_path_)) return fail("app path doesn't exist: " + app_path_.string());
    if (!app_path_.is_absolute()) return fail("app path is not absolute: " + app_path_.string());
    std::vector<std::string> command{app_path_.string()};
    command.insert(command.end(), args_.begin(), args_.end());
    if (mechanism_ == Mechanism::XdgAutostart) return desktop_entry(label_, command);
    // The agent gets no associated bundle identifiers and no extra keys.
    return launch_agent_plist({label_, {}, std::move(command), std::nullopt});
}

Result<bool> AutoLaunchManager::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // Enabled means only that the entry file exists, whatever it contains.
    return file_exists(*path);
}

Result<> AutoLaunchManager::enable() const {
    // The text is built first, so a missing or relative executable path fails before any folder is
    // made.
    auto text = entry_text();
    if (!text) return std::unexpected(text.error());
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());

    const auto folder = path->parent_path();
    if (!file_exists(folder)) {
        std::error_code error;
        // LaunchAgents is made inside an existing Library folder; an XDG folder is made with its parents, as the
        // XDG base directory rules ask of a program that writes there.
        if (mechanism_ == Mechanism::LaunchAgent) {
            std::filesystem::create_directory(folder, error);
        } else {
            std::filesystem::create_directories(folder, error);
        }
        if (error) return fail(error_text("could not create", folder, error.message()));
    }
    return write_file(*path, *text);
}

Result<> AutoLaunchManager::disable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // Disabling an entry that is absent succeeds.
    if (!file_exists(*path)) return {};
    std::error_code error;
    std::filesystem::remove(*path, error);
    if (error) return fail(error_text("could not remove", *path, error.message()));
    return {};
}

std::filesystem::path current_executable() {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    // A link that can't be resolved gives an empty path, which entry_text then rejects as
    // nonexistent.
    return error ? std::filesystem::path() : path;
}

}  // namespace quarn::autostart
