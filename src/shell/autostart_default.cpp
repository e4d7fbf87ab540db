#include "shell/autostart_default.h"

#include <filesystem>
#include <fstream>

#include "quarn/facilities/autostart.h"

namespace harlume::shell {

void apply_autostart_default(const quarn::AppHandle& app) {
    auto data_dir = app.path().app_data_dir();
    if (!data_dir) return;
    const auto marker = *data_dir / AUTOSTART_MARKER_NAME;

    // The query follows links: a link to nothing is no marker, and neither is one that cannot be looked at.
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::status(marker, error))) return;

    (void)app.state<quarn::autostart::AutoLaunchManager>().enable();
    std::filesystem::create_directories(*data_dir, error);
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << AUTOSTART_MARKER_CONTENT;
}

}  // namespace harlume::shell
