// Names granted rules for test tables: "local", or the text of the rule's remote pattern.
#pragma once

#include <string>
#include <vector>

#include "quarn/acl.h"

namespace quarn::test {

inline std::vector<std::string> grant_names(const Grants& rules) {
    std::vector<std::string> names;
    for (const ResolvedCommandRule& rule : rules) {
        const auto* remote = std::get_if<RemotePattern>(&rule.origin);
        names.push_back(remote != nullptr ? remote->text : "local");
    }
    return names;
}

}  // namespace quarn::test
