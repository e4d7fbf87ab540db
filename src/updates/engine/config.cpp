/*
 * Reads the "updater" JSON section into Config and its optional WindowsConfig, and stops at the
 * first failure with a ConfigError whose message follows the deserializer's wording. In a map,
 * each key is matched against a FieldName table by name or alias, in the map's key order. The
 * field's index then goes to a per-field reader that assigns into the struct being built. Unknown
 * keys are skipped, and a field given under both its spellings is refused. An array is read by
 * position through the same index dispatch. check_endpoints_secure is a separate test run on a
 * Config already read.
 */
#include "updates/engine/config.h"

#include <array>
#include <span>
#include <string_view>

#include "updates/engine/error.h"

namespace harlume::updates::engine {
namespace {

// Every reader yields its value or the ConfigError that ends the whole read.
template <class T>
using Read = std::expected<T, ConfigError>;

std::unexpected<ConfigError> refuse(std::string message) { return std::unexpected(ConfigError{std::move(message)}); }

// How a JSON value is named in an error: "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value) {
    // The types not listed (binary and discarded) fall to the default. dump() keeps a string's
    // quotes and escapes, so a string is shown quoted.
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
    }
}

std::unexpected<ConfigError> invalid_type(const nlohmann::json& value, std::string_view expected) {
    return refuse("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::unexpected<ConfigError> invalid_length(std::size_t length, std::string_view expected) {
    return refuse("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Expected text for an array that holds more values than the struct has fields.
constexpr std::string_view FEWER_ELEMENTS = "fewer elements in array";

Read<bool> read_flag(const nlohmann::json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Read<std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

// The first item that is not a string ends the read with that item's invalid type error, and no
// partial list is kept.
Read<std::vector<std::string>> read_texts(const nlohmann::json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::string> texts;
    for (const auto& item : value) {
        auto text = read_text(item);
        if (!text) return std::unexpected(text.error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Each item must be a string and then parse as a URL; a parse failure's own message becomes the
// expected part, after the item as described.
Read<std::vector<url::Url>> read_endpoints(const nlohmann::json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<url::Url> endpoints;
    for (const auto& item : value) {
        if (!item.is_string()) return invalid_type(item, "a string representing an URL");
        auto parsed = url::Url::parse(item.get_ref<const std::string&>());
        if (!parsed) return refuse("invalid value: " + describe(item) + ", expected " + parsed.error().message);
        endpoints.push_back(std::move(*parsed));
    }
    return endpoints;
}

// The order matters: install_mode_named casts the index to InstallMode, so it must stay BasicUi,
// Quiet, Passive as the enum declares them.
constexpr std::string_view INSTALL_MODE_NAMES[] = {"basicUi", "quiet", "passive"};

// The match is exact and case-sensitive: "quiet" gives index 1, InstallMode::Quiet, while "Quiet"
// is an unknown variant.
Read<InstallMode> install_mode_named(const std::string& name) {
    for (std::size_t i = 0; i < std::size(INSTALL_MODE_NAMES); ++i) {
        if (name == INSTALL_MODE_NAMES[i]) return static_cast<InstallMode>(i);
    }
    return refuse("unknown variant `" + name + "`, expected one of `basicUi`, `quiet`, `passive`");
}

// A variant is its name as a string, or a map whose single key is the name and whose value is null.
Read<InstallMode> read_install_mode(const nlohmann::json& value) {
    if (value.is_string()) return install_mode_named(value.get_ref<const std::string&>());
    if (!value.is_object()) return invalid_type(value, "string or map");
    // {"quiet": null} gives Quiet. The key is checked before its value, so {"loud": 1} is refused
    // as an unknown variant, and {"quiet": 1} as invalid type: integer `1`, expected unit.
    if (value.size() != 1) return refuse("invalid value: map, expected map with a single key");
    const auto entry = value.begin();
    auto mode = install_mode_named(entry.key());
    if (!mode) return mode;
    if (!entry.value().is_null()) return invalid_type(entry.value(), "unit");
    return mode;
}

struct FieldName {
    std::string_view name;
    std::string_view alias;  // empty: none
};

// An empty alias never matches, so a field without one can't be reached through an empty key. For
// example, "allow-downgrades" and "allowDowngrades" both give index 6 in CONFIG_FIELDS.
std::optional<std::size_t> field_named(std::span<const FieldName> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key == fields[i].name || (!fields[i].alias.empty() && key == fields[i].alias)) return i;
    }
    return std::nullopt;
}

// Reads an object's known fields in key order (a JSON object keeps its keys sorted by bytes), refusing a field
// met twice under its two spellings; `read_field` reads the value of field i.
template <std::size_t N, class ReadField>
Read<std::array<bool, N>> read_object_fields(const nlohmann::json& object, const std::array<FieldName, N>& fields,
                                             ReadField read_field) {
    // seen goes back to the caller, which uses it to check required fields. '-' sorts before
    // upper-case letters, so given both "allow-downgrades" and "allowDowngrades", the kebab-case
    // value is read first and the camelCase key is then refused as a duplicate.
    std::array<bool, N> seen{};
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        const auto index = field_named(fields, entry.key());
        // Unknown keys are skipped without their values being looked at.
        if (!index) continue;
        if (seen[*index]) return refuse("duplicate field `" + std::string(fields[*index].name) + "`");
        seen[*index] = true;
        if (auto read = read_field(*index, entry.value()); !read) return std::unexpected(read.error());
    }
    return seen;
}

// Each entry's index is its case in read_config_field and its position in the array form, and
// PUBKEY_FIELD and WINDOWS_FIELD depend on it too.
constexpr std::array<FieldName, 8> CONFIG_FIELDS = {{
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
    {"endpoints", ""},
    {"pubkey", ""},
    {"requireSignedVersion", "require-signed-version"},
    {"allowDowngrades", "allow-downgrades"},
    {"windows", ""},
}};
constexpr std::size_t PUBKEY_FIELD = 4;
constexpr std::size_t WINDOWS_FIELD = 7;
constexpr std::string_view CONFIG_ELEMENTS = "struct Config with 8 elements";

// On failure the field keeps what it held, but the read stops there anyway.
template <class T>
Read<void> assign(T& field, Read<T> value) {
    if (!value) return std::unexpected(value.error());
    field = std::move(*value);
    return {};
}

Read<void> read_config_field(Config& config, std::size_t index, const nlohmann::json& value) {
    switch (index) {
    case 0: return assign(config.dangerous_insecure_transport_protocol, read_flag(value));
    case 1: return assign(config.dangerous_accept_invalid_certs, read_flag(value));
    case 2: return assign(config.dangerous_accept_invalid_hostnames, read_flag(value));
    case 3: return assign(config.endpoints, read_endpoints(value));
    case 4: return assign(config.pubkey, read_text(value));
    case 5: return assign(config.require_signed_version, read_flag(value));
    case 6: return assign(config.allow_downgrades, read_flag(value));
    // Index 7 is windows; a null value leaves it empty.
    default: return assign(config.windows, read_windows_config(value));
    }
}

constexpr std::array<FieldName, 2> WINDOWS_FIELDS = {{
    {"installerArgs", "installer-args"},
    {"installMode", "install-mode"},
}};

Read<void> read_windows_field(WindowsConfig& windows, std::size_t index, const nlohmann::json& value) {
    // Index 0 is the first entry of WINDOWS_FIELDS; any other index is installMode.
    if (index == 0) return assign(windows.installer_args, read_texts(value));
    return assign(windows.install_mode, read_install_mode(value));
}

}  // namespace

std::expected<std::optional<WindowsConfig>, ConfigError> read_windows_config(const nlohmann::json& value) {
    // Null means no Windows settings at all, unlike an empty map, which gives the defaults: no
    // args and Passive.
    if (value.is_null()) return std::optional<WindowsConfig>();
    WindowsConfig windows;
    const auto read_field = [&windows](std::size_t index, const nlohmann::json& field) {
        return read_windows_field(windows, index, field);
    };
    // Neither field is required in map form.
    if (value.is_object()) {
        if (auto read = read_object_fields(value, WINDOWS_FIELDS, read_field); !read) {
            return std::unexpected(read.error());
        }
        return windows;
    }
    if (!value.is_array()) return invalid_type(value, "struct WindowsConfig");
    // [installerArgs, installMode]; a missing value keeps its default.
    for (std::size_t index = 0; index < WINDOWS_FIELDS.size() && index < value.size(); ++index) {
        if (auto read = read_field(index, value[index]); !read) return std::unexpected(read.error());
    }
    // The length is checked only after the first two values are read, so [["/S"], 5, 0] fails on
    // the 5 first. [["/S"], "quiet", 0] gives "invalid length 3, expected fewer elements in
    // array".
    if (value.size() > WINDOWS_FIELDS.size()) return invalid_length(value.size(), FEWER_ELEMENTS);
    return windows;
}

std::expected<Config, ConfigError> read_config(const nlohmann::json& section) {
    Config config;
    const auto read_field = [&config](std::size_t index, const nlohmann::json& value) {
        return read_config_field(config, index, value);
    };
    if (section.is_object()) {
        auto seen = read_object_fields(section, CONFIG_FIELDS, read_field);
        if (!seen) return std::unexpected(seen.error());
        // In map form only pubkey is required; a missing windows key leaves windows empty, as null
        // does.
        if (!(*seen)[PUBKEY_FIELD]) return refuse("missing field `pubkey`");
        return config;
    }
    // A null section, the case with no "updater" section, ends here with "invalid type: null,
    // expected struct Config".
    if (!section.is_array()) return invalid_type(section, "struct Config");
    // The eight values in field order. The flags and the endpoint list have defaults when the array ends before
    // them; `pubkey` and `windows` (which may be null) must be there.
    for (std::size_t index = 0; index < CONFIG_FIELDS.size(); ++index) {
        if (index < section.size()) {
            if (auto read = read_field(index, section[index]); !read) return std::unexpected(read.error());
        } else if (index == PUBKEY_FIELD || index == WINDOWS_FIELD) {
            // The message carries the index of the first missing required field, not the array's
            // length: a five-element array reads indexes 0 to 4, skips 5 and 6, and stops at 7
            // with "invalid length 7, expected struct Config with 8 elements".
            return invalid_length(index, CONFIG_ELEMENTS);
        }
    }
    // As for WindowsConfig, every value present is read before an over-long array is refused.
    if (section.size() > CONFIG_FIELDS.size()) return invalid_length(section.size(), FEWER_ELEMENTS);
    return config;
}

std::expected<void, ConfigError> check_endpoints_secure(const Config& config) {
    // When insecure transport is allowed, no endpoint is looked at; an empty endpoint list passes
    // either way.
    if (config.dangerous_insecure_transport_protocol) return {};
    for (const auto& endpoint : config.endpoints) {
        // The scheme is compared exactly with "https", and the refusal carries UpdateError's
        // insecure-endpoint text.
        if (endpoint.scheme() != "https") return refuse(UpdateError::insecure_endpoint().to_string());
    }
    return {};
}

}  // namespace harlume::updates::engine
