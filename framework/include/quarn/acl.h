// Access rules: which page, in which window, may invoke which command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url/url.h"
#include "quarn/error.h"

namespace urlpattern {
class UrlPattern;
}

namespace quarn {

struct AclPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allow_scope;
    std::optional<std::vector<nlohmann::json>> deny_scope;
    std::optional<std::vector<std::uint8_t>> target_platforms;
    std::optional<std::uint64_t> permission_version;
};

struct AclPermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct AclManifest {
    std::optional<AclPermissionSet> default_set;
    std::map<std::string, AclPermission> permissions;
    std::map<std::string, AclPermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
};

struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// A shell-style wildcard pattern ("*", "?", "[a-z]", "[!x]") matched case-sensitively against a whole label.
class GlobPattern {
public:
    [[nodiscard]] static Result<GlobPattern> compile(std::string_view text);
    [[nodiscard]] bool matches(std::string_view label) const;
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A compiled URL pattern shared by every copy of a rule, with the text it was compiled from.
struct RemotePattern {
    std::shared_ptr<const urlpattern::UrlPattern> pattern;
    std::string text;

    // Compiles a granted remote address: a missing or empty search or hash becomes "*", a missing, empty or "/"
    // pathname becomes "*".
    [[nodiscard]] static Result<RemotePattern> compile(std::string_view text);
};

struct CommandOriginLocal {};
using CommandOrigin = std::variant<CommandOriginLocal, RemotePattern>;

struct ResolvedCommandRule {
    CommandOrigin origin;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Where a call comes from, as the bridge sees it.
struct CallerOriginLocal {};
using CallerOrigin = std::variant<CallerOriginLocal, url::Url>;

struct AccessAuthority {
    std::map<std::string, AclManifest> acl;
    std::map<std::string, std::vector<ResolvedCommandRule>> allowed;
    std::map<std::string, std::vector<ResolvedCommandRule>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;
    bool check_app_commands = true;

    // The rules of `allowed` that admit a call of `command` from this window, webview and origin, in rule order;
    // nullopt when there is no access.
    [[nodiscard]] std::optional<std::vector<ResolvedCommandRule>> find_grants(std::string_view command,
                                                                              std::string_view window_label,
                                                                              std::string_view webview_label,
                                                                              const CallerOrigin& origin) const;

    // The scope of a call that `grants` admitted: the lists of the command scopes its rules name, in rule order, then
    // the global scope of `manifest` (the plugin's name, "__app-acl__" for the program's own commands).
    [[nodiscard]] ScopeLists scope_of(std::string_view manifest, const std::vector<ResolvedCommandRule>& grants) const;
};

}  // namespace quarn
