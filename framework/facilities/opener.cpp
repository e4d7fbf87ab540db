/*
 * Registers a plugin under kPluginName that needs no setup: initialize ignores the app and
 * configuration and always succeeds.
 */
#include "quarn/facilities/opener.h"

namespace quarn::opener {
namespace {

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return kPluginName; }
    Result<> initialize(const AppHandle&, const nlohmann::json&) override { return {}; }
};

}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace quarn::opener
