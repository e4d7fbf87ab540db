// Start at login: a launch-agent property list (macOS) or an XDG autostart entry (Linux) that starts the running
// executable with the configured arguments. Start at login is enabled exactly when that file exists.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/app.h"

namespace quarn::autostart {

inline constexpr std::string_view kPluginName = "autostart";

enum class Mechanism {
    LaunchAgent,   // ~/Library/LaunchAgents/{label}.plist
    XdgAutostart,  // $XDG_CONFIG_HOME/autostart/{label}.desktop
};

// The mechanism of the platform the program runs on.
[[nodiscard]] constexpr Mechanism platform_mechanism() {
#ifdef __APPLE__
    return Mechanism::LaunchAgent;
#else
    return Mechanism::XdgAutostart;
#endif
}

struct Settings {
    Mechanism mechanism = platform_mechanism();
    std::vector<std::string> args;     // after the executable path
    std::optional<std::string> name;   // the label; the package name when not set
};

// "&", "<" and ">" as entities.
[[nodiscard]] std::string escape_xml(std::string_view text);

struct LaunchAgent {
    std::string label;
    std::vector<std::string> associated_bundle_identifiers;
    std::vector<std::string> program_arguments;  // the executable first
    std::optional<std::string> extra;            // more of the dictionary, as XML, inserted as given
};
// The property list's text, with no newline after the last line.
[[nodiscard]] std::string launch_agent_plist(const LaunchAgent& agent);

// One argument of an Exec key: quoted when it holds a reserved character, "%" doubled, and the result escaped as a
// string value (so a backslash inside quotes is written as four).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);
// The desktop entry's text: Type, Name, Exec (the arguments, executable first), autostart enabled, no terminal.
[[nodiscard]] std::string desktop_entry(std::string_view name, std::span<const std::string> command);

// Managed state of the facility: turns start at login on and off for this executable.
class AutoLaunchManager {
public:
    // `app_path` is checked (absolute, existing) when start at login is enabled.
    AutoLaunchManager(Mechanism mechanism, std::string label, std::filesystem::path app_path,
                      std::vector<std::string> args);

    [[nodiscard]] Result<bool> is_enabled() const;
    [[nodiscard]] Result<> enable() const;
    [[nodiscard]] Result<> disable() const;

    // The file whose presence means enabled; fails when the home folder cannot be found.
    [[nodiscard]] Result<std::filesystem::path> entry_path() const;

private:
    [[nodiscard]] Result<std::string> entry_text() const;

    Mechanism mechanism_;
    std::string label_;
    std::filesystem::path app_path_;
    std::vector<std::string> args_;
};

// The running executable with its symbolic links resolved; empty when the system does not tell.
[[nodiscard]] std::filesystem::path current_executable();

// The facility: registers an AutoLaunchManager for the running executable.
[[nodiscard]] std::unique_ptr<Plugin> plugin(Settings settings);

}  // namespace quarn::autostart
