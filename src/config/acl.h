// The program's built-in access data: the permission manifests it knows and the grants of its own commands.
#pragma once

#include <array>
#include <string>

#include "quarn/acl.h"

namespace harlume::config {

// The hosts the grants name.
struct AclHosts {
    std::string web_app_host;  // "app.harlume.com"
    std::string apex_domain;   // "harlume.com"; the www host is "www." + apex
};

// The remote addresses that may call the program's own commands, in rule order: the web app, the apex, www.
[[nodiscard]] std::array<std::string, 3> granted_remote_patterns(const AclHosts& hosts);

// The manifests and grants; a grant pattern that does not compile is fatal.
[[nodiscard]] quarn::AccessAuthority build_access_authority(const AclHosts& hosts);

}  // namespace harlume::config
