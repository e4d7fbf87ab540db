// The module's side: the table of the engine's operations, handed to the program that was built with it.
#include <cstring>

#include "updates/engine/build_note.h"
#include "updates/engine/check.h"
#include "updates/engine/download.h"
#include "updates/engine/install.h"
#include "updates/engine/module/module.h"
#include "updates/engine/signature.h"

// The build this module belongs to, readable from its file before it is loaded.
HARLUME_BUILD_NOTE(HARLUME_UPDATER_BUILD);

namespace {

using namespace harlume::updates::engine;

constexpr module::Operations kOperations{
    .check_release = &check_release,
    .download_update = &download_update,
    .download_and_install = &download_and_install,
    .install_update = &install_update,
    .install_macos_bundle = static_cast<std::expected<void, UpdateError> (*)(
        const Update&, std::span<const std::uint8_t>)>(&install_macos_bundle),
    .verify_update_signature = &verify_update_signature,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const module::Operations* harlume_updater_operations(
    const char* build) {
    if (build == nullptr || std::strcmp(build, HARLUME_UPDATER_BUILD) != 0) return nullptr;
    return &kOperations;
}
