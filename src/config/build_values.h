// The two values a build of the program chooses (cmake -DHARLUME_VERSION=<semver>
// -DHARLUME_UPDATE_PUBKEY=<Base64 of a minisign public-key file>): the running version and the key that update
// archives are verified against. Everything else about the program is the same in every build.
#pragma once

#include <string_view>

namespace harlume::config {

// The running version in semantic-version form (by default "0.3.2").
[[nodiscard]] std::string_view package_version();
// The Base64 text of the minisign public-key file (by default the product's key of product.json).
[[nodiscard]] std::string_view update_pubkey();

}  // namespace harlume::config
