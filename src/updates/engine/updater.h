// The engine as a plugin of the application, its state, and the updater each check is made from.
//
// The plugin "updater" reads its configuration section when the application is built and registers UpdaterState.
// Every check then takes builder_from_state(), applies its own settings to the UpdateBuilder and turns it into an
// Updater with build_updater(), which the release check runs on.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/semver/semver.h"
#include "base/time/rfc3339.h"
#include "base/url/url.h"
#include "quarn/app.h"
#include "quarn/executable.h"
#include "updates/engine/config.h"
#include "updates/engine/error.h"

namespace harlume::updates::engine {

struct RemoteRelease;

// Decides whether a release counts as an update for the running version.
using VersionComparator = std::function<bool(const semver::Version& current, const RemoteRelease& release)>;
using SharedVersionComparator = std::shared_ptr<const VersionComparator>;  // null: none
// Hands a one-shot task to the main thread and returns the framework's acceptance; it does not wait for the task.
using RunOnMainThread = std::shared_ptr<const std::function<quarn::Result<>(std::function<void()>)>>;
// Has the last say over each HTTP client's settings.
using ConfigureClient = std::shared_ptr<const std::function<http::ClientBuilder(http::ClientBuilder)>>;  // null: none

// The processor name of this build.
inline constexpr std::string_view UPDATER_ARCH = "x86_64";

// What the application hands to the engine when it registers it; everything optional.
struct UpdaterPluginOptions {
    http::HeaderMap headers;
    std::vector<std::string> installer_args;
    std::optional<std::string> pubkey;
    std::optional<std::string> target;
    SharedVersionComparator version_comparator;
    // The HTTP clients' settings of every check and download (the program sets none; tests shorten the stall limit).
    ConfigureClient configure_client;
};

// The engine's managed state: registered once when the application is built, never changed.
struct UpdaterState {
    http::HeaderMap headers;
    Config config;
    std::optional<std::string> target;
    SharedVersionComparator version_comparator;
    ConfigureClient configure_client;
};

// One check's settings; consumed by build_updater().
struct UpdateBuilder {
    http::HeaderMap headers;
    Config config;
    RunOnMainThread run_on_main_thread;
    ConfigureClient configure_client;
    std::optional<std::filesystem::path> executable_path;
    std::optional<std::string> target;
    std::optional<std::vector<url::Url>> endpoints;  // overrides config.endpoints
    std::optional<url::Url> proxy;
    std::optional<std::chrono::milliseconds> timeout;
    semver::Version current_version;
    SharedVersionComparator version_comparator;
    bool no_proxy = false;
};

// What a check runs on.
struct Updater {
    http::HeaderMap headers;
    std::optional<std::string> target;
    std::optional<url::Url> proxy;
    std::optional<std::chrono::milliseconds> timeout;
    semver::Version current_version;
    SharedVersionComparator version_comparator;
    bool no_proxy = false;
    RunOnMainThread run_on_main_thread;
    ConfigureClient configure_client;
    std::vector<url::Url> endpoints;  // never empty
    std::filesystem::path extract_path;  // the application bundle an install replaces
    Config config;
    std::string arch;
};

// One available version, as a check found it; shares the updater's hooks.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<rfc3339::DateTime> date;
    std::optional<std::string> body;
    nlohmann::ordered_json raw_json;  // the description as received, its keys in their order
    std::string target;
    url::Url download_url;
    std::string signature;
    http::HeaderMap headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<url::Url> proxy;
    bool no_proxy = false;
    ConfigureClient configure_client;
    std::filesystem::path extract_path;
    Config config;
    RunOnMainThread run_on_main_thread;
};

// The plugin "updater", to register with the application builder.
[[nodiscard]] std::unique_ptr<quarn::Plugin> updater_plugin(UpdaterPluginOptions options = {});

// The plugin's initialisation: reads `section` (null when the configuration has none), applies the https-only rule
// and runs setup_updater_state(). A failure carries the reader's message.
[[nodiscard]] quarn::Result<> initialize_updater(const quarn::AppHandle& app, const nlohmann::json& section,
                                                 UpdaterPluginOptions options);
// Registers UpdaterState from the configuration read and the options.
void setup_updater_state(UpdaterPluginOptions options, const quarn::AppHandle& app, Config config);

// The builder of the engine's default updater for this application (UpdaterState must be registered).
[[nodiscard]] UpdateBuilder builder_from_state(const quarn::AppHandle& app);
[[nodiscard]] UpdateBuilder create_update_builder(const quarn::AppHandle& app, Config config);

// True when the release's version differs from `current` in any part: an older release counts as an update too.
[[nodiscard]] bool version_differs(const semver::Version& current, const RemoteRelease& release);

// Why the running executable's path is unknown, as an I/O error.
[[nodiscard]] IoError io_error_of(const quarn::ExecutablePathError& error);

[[nodiscard]] std::expected<Updater, UpdateError> build_updater(UpdateBuilder builder);
// build_updater() with the running executable's path given (as the framework answers it).
[[nodiscard]] std::expected<Updater, UpdateError> build_updater(UpdateBuilder builder,
                                                                const quarn::ExecutablePath& running_executable);

}  // namespace harlume::updates::engine
