/*
 * Plugs the update engine into the application and turns its configuration into the updater each
 * check runs on. UpdaterPlugin hands its options once to initialize_updater. That function reads
 * the configuration section, checks the endpoints with check_endpoints_secure and registers
 * UpdaterState. Nothing is registered when either step fails. Later, builder_from_state copies
 * that state into an UpdateBuilder, and build_updater resolves the endpoints, the executable and
 * the directory an install replaces into an Updater; builder_from_state needs the state to be
 * registered first.
 */
#include "updates/engine/updater.h"

#include "updates/engine/check.h"
#include "updates/engine/commands.h"

namespace harlume::updates::engine {
namespace {

constexpr std::string_view PLUGIN_NAME = "updater";

class UpdaterPlugin final : public quarn::Plugin {
public:
    // The options sit in an optional so that initialize() can consume them exactly once.
    explicit UpdaterPlugin(UpdaterPluginOptions options) : options_(std::move(options)) {}

    [[nodiscard]] std::string_view name() const override { return PLUGIN_NAME; }

    // The options are handed over once: a second initialisation reads nothing and registers nothing.
    [[nodiscard]] quarn::Result<> initialize(const quarn::AppHandle& app, const nlohmann::json& config) override {
        if (!options_) return {};
        // A moved-from optional still holds a value, so the reset on the next line is what makes a
        // later call see none and return early.
        auto options = std::move(*options_);
        options_.reset();
        return initialize_updater(app, config, std::move(options));
    }

    bool extend_api(const quarn::Invoke& invoke) override { return updater_invoke_handler(invoke); }

private:
    // Engaged from construction until the first initialize().
    std::optional<UpdaterPluginOptions> options_;
};

// The parent directory; none for an empty path or a root. Trailing separators do not count as a component.
std::optional<std::filesystem::path> parent_of(std::filesystem::path path) {
    while (!path.relative_path().empty() && !path.has_filename()) path = path.parent_path();
    // Trailing separators were stripped above, so "/a/b/" gives "/a" and "/" gives nullopt. A bare
    // name like "a" has an empty parent and yields an empty path, not nullopt.
    if (path.relative_path().empty()) return std::nullopt;
    return path.parent_path();
}

}  // namespace

bool version_differs(const semver::Version& current, const RemoteRelease& release) {
    return !(release.version == current);
}

IoError io_error_of(const quarn::ExecutablePathError& error) {
    // An empty message is not passed on; the error carries the code alone.
    if (error.message.empty()) return IoError(error.code);
    return IoError(error.code, error.message);
}

std::unique_ptr<quarn::Plugin> updater_plugin(UpdaterPluginOptions options) {
    return std::make_unique<UpdaterPlugin>(std::move(options));
}

quarn::Result<> initialize_updater(const quarn::AppHandle& app, const nlohmann::json& section,
                                   UpdaterPluginOptions options) {
    // Reading comes first, then the endpoint check, then registration, so a failure at either
    // check leaves no state behind.
    auto config = read_config(section);
    if (!config) return quarn::fail(std::move(config.error().message));
    if (auto secure = check_endpoints_secure(*config); !secure) return quarn::fail(std::move(secure.error().message));
    setup_updater_state(std::move(options), app, std::move(*config));
    return {};
}

void setup_updater_state(UpdaterPluginOptions options, const quarn::AppHandle& app, Config config) {
    // A pubkey given by the application replaces the configured one.
    if (options.pubkey) config.pubkey = std::move(*options.pubkey);
    // Installer arguments only complete a configured Windows section; without one they are dropped.
    if (config.windows) {
        // The application's arguments are appended, so the configured ones keep their order and
        // come first.
        auto& arguments = config.windows->installer_args;
        arguments.insert(arguments.end(), std::make_move_iterator(options.installer_args.begin()),
                         std::make_move_iterator(options.installer_args.end()));
    }
    // The first state registered for the type stays.
    (void)app.manage(UpdaterState{
        .headers = std::move(options.headers),
        .config = std::move(config),
        .target = std::move(options.target),
        .version_comparator = std::move(options.version_comparator),
        .configure_client = std::move(options.configure_client),
    });
}

UpdateBuilder create_update_builder(const quarn::AppHandle& app, Config config) {
    UpdateBuilder builder;
    builder.config = std::move(config);
    // The lambda holds its own copy of the handle, so the callback stays usable after this builder
    // is moved into an Updater.
    builder.run_on_main_thread = std::make_shared<const std::function<quarn::Result<>(std::function<void()>)>>(
        [app](std::function<void()> task) { return app.run_on_main_thread(std::move(task)); });
    builder.current_version = app.package_info().version;
    return builder;
}

UpdateBuilder builder_from_state(const quarn::AppHandle& app) {
    const auto& state = app.state<UpdaterState>();
    // The state's config is copied; UpdaterState itself is never modified here.
    auto builder = create_update_builder(app, state.config);
    builder.headers = state.headers;
    if (state.target) builder.target = *state.target;
    builder.configure_client = state.configure_client;
    // An application-given comparator wins. Otherwise allow_downgrades installs version_differs.
    // Failing both, the comparator stays null.
    if (state.version_comparator) {
        builder.version_comparator = state.version_comparator;
    } else if (state.config.allow_downgrades) {
        builder.version_comparator = std::make_shared<const VersionComparator>(&version_differs);
    }
    return builder;
}

std::expected<Updater, UpdateError> build_updater(UpdateBuilder builder) {
    // Uses the framework's answer for the running executable's path.
    return build_updater(std::move(builder), quarn::current_executable_path());
}

std::expected<Updater, UpdateError> build_updater(UpdateBuilder builder,
                                                  const quarn::ExecutablePath& running_executable) {
    // 1. The endpoints.
    auto endpoints = builder.endpoints ? std::move(*builder.endpoints) : builder.config.endpoints;
    // Endpoints come from the builder if it names any, else from the configuration. An empty list
    // from either fails here.
    if (endpoints.empty()) return std::unexpected(UpdateError::no_endpoints());
    // 2. The processor name of this build.
    // 3. The executable: the running one must be known even when the builder names another.
    if (!running_executable) return std::unexpected(io_error_of(running_executable.error()));
    const std::filesystem::path executable =
        builder.executable_path ? std::move(*builder.executable_path) : *running_executable;
    // 4. Its directory.
    const auto directory = parent_of(executable);
    // None only for an empty path or a root.
    if (!directory) return std::unexpected(UpdateError::no_extract_path());
    // 5. Inside a bundle ("<name>.app/Contents/MacOS") the bundle is two levels up; else the directory itself.
    std::filesystem::path extract_path = *directory;
    // For "/Applications/X.app/Contents/MacOS/x", the directory is ".../Contents/MacOS", its
    // parent is ".../Contents", and the extract path becomes "/Applications/X.app".
    if (display_path(*directory).find("Contents/MacOS") != std::string::npos) {
        const auto contents = parent_of(*directory);
        const auto bundle = contents ? parent_of(*contents) : std::nullopt;
        // Either missing level means there is no bundle to replace.
        if (!bundle) return std::unexpected(UpdateError::no_extract_path());
        extract_path = *bundle;
    }
    // 6. The updater.
    return Updater{
        .headers = std::move(builder.headers),
        .target = std::move(builder.target),
        .proxy = std::move(builder.proxy),
        .timeout = builder.timeout,
        .current_version = std::move(builder.current_version),
        .version_comparator = std::move(builder.version_comparator),
        .no_proxy = builder.no_proxy,
        .run_on_main_thread = std::move(builder.run_on_main_thread),
        .configure_client = std::move(builder.configure_client),
        .endpoints = std::move(endpoints),
        .extract_path = std::move(extract_path),
        .config = std::move(builder.config),
        .arch = std::string(UPDATER_ARCH),
    };
}

}  // namespace harlume::updates::engine
