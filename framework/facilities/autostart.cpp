/*
 * Wraps autostart settings in a plugin that, on initialization, registers an AutoLaunchManager as
 * managed app state. The manager is named by the settings' name or else the package name, and
 * launches the current executable with the configured arguments.
 */
#include "quarn/facilities/autostart.h"

namespace quarn::autostart {
namespace {

class AutostartPlugin final : public Plugin {
public:
    explicit AutostartPlugin(Settings settings) : settings_(std::move(settings)) {}

    [[nodiscard]] std::string_view name() const override { return kPluginName; }

    [[nodiscard]] Result<> initialize(const AppHandle& app, const nlohmann::json& /*config*/) override {
        std::string label = settings_.name.value_or(app.package_info().name);
        app.manage(AutoLaunchManager(settings_.mechanism, std::move(label), current_executable(), settings_.args));
        return {};
    }

private:
    Settings settings_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Settings settings) { return std::make_unique<AutostartPlugin>(std::move(settings)); }

}  // namespace quarn::autostart
