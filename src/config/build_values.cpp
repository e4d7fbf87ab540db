#include "config/build_values.h"

// The build passes both as compile definitions; a program built with other values compiles only this file anew.
namespace harlume::config {

std::string_view package_version() { return HARLUME_PACKAGE_VERSION; }
std::string_view update_pubkey() { return HARLUME_BUILD_UPDATE_PUBKEY; }

}  // namespace harlume::config
