// The engine's configuration: the plugin section "updater" read into Config.
//
// The reader follows the rules of a derived deserializer: keys in their camelCase form or kebab-case alias, other
// keys skipped, a field met twice refused, the first failure ending the read; an array is read positionally.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url/url.h"

namespace harlume::updates::engine {

enum class InstallMode { BasicUi, Quiet, Passive };

struct WindowsConfig {
    std::vector<std::string> installer_args;
    InstallMode install_mode = InstallMode::Passive;

    friend bool operator==(const WindowsConfig&, const WindowsConfig&) = default;
};

struct Config {
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    std::vector<url::Url> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
    bool allow_downgrades = false;
    std::optional<WindowsConfig> windows;

    friend bool operator==(const Config&, const Config&) = default;
};

// A refused configuration: the reader's message ("missing field `pubkey`", "invalid type: null, expected struct
// Config", ...).
struct ConfigError {
    std::string message;
};

// Reads the section value (null when the configuration has no "updater" section).
[[nodiscard]] std::expected<Config, ConfigError> read_config(const nlohmann::json& section);
[[nodiscard]] std::expected<std::optional<WindowsConfig>, ConfigError> read_windows_config(const nlohmann::json& value);

// Unless insecure transport is allowed, every endpoint must use https; the first that does not is refused with the
// InsecureEndpoint text.
[[nodiscard]] std::expected<void, ConfigError> check_endpoints_secure(const Config& config);

}  // namespace harlume::updates::engine
