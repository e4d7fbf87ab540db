// Access rules: which page, in which window, may invoke which command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <utility>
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
    // Most patterns are plain labels, compared here without a call.
    [[nodiscard]] bool matches(std::string_view label) const {
        return plain_ ? text_ == label : matches_wildcards(label);
    }
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    [[nodiscard]] bool matches_wildcards(std::string_view label) const;

    std::string text_;
    bool plain_ = false;  // no wildcard, class or escape: matching is equality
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

// The rules that admit one call, in rule order. They refer to the rules in the authority, which is complete before
// the first call and never changes afterwards, so they stay valid for as long as the authority does; up to four are
// kept without an allocation.
class Grants {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ResolvedCommandRule;
        using difference_type = std::ptrdiff_t;
        using pointer = const ResolvedCommandRule*;
        using reference = const ResolvedCommandRule&;

        const_iterator() = default;
        explicit const_iterator(const ResolvedCommandRule* const* at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return *at_; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const_iterator, const_iterator) = default;

    private:
        const ResolvedCommandRule* const* at_ = nullptr;
    };

    Grants() = default;
    Grants(const Grants&) = default;
    Grants& operator=(const Grants&) = default;
    Grants(Grants&& other) noexcept
        : inline_(other.inline_), spilled_(std::move(other.spilled_)), size_(std::exchange(other.size_, 0)) {}
    Grants& operator=(Grants&& other) noexcept {
        inline_ = other.inline_;
        spilled_ = std::move(other.spilled_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    void push_back(const ResolvedCommandRule& rule);
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] const ResolvedCommandRule& operator[](std::size_t index) const { return *rules()[index]; }
    [[nodiscard]] const_iterator begin() const { return const_iterator(rules()); }
    [[nodiscard]] const_iterator end() const { return const_iterator(rules() + size_); }

private:
    static constexpr std::size_t kInline = 4;
    [[nodiscard]] const ResolvedCommandRule* const* rules() const {
        return size_ <= kInline ? inline_.data() : spilled_.data();
    }

    std::array<const ResolvedCommandRule*, kInline> inline_{};
    std::vector<const ResolvedCommandRule*> spilled_;  // all of them, once there are more than kInline
    std::size_t size_ = 0;
};

// Where a call comes from, as the bridge sees it.
struct CallerOriginLocal {};
using CallerOrigin = std::variant<CallerOriginLocal, url::Url>;

struct AccessAuthority {
    std::map<std::string, AclManifest> acl;
    // Looked up by a command name as sent, without making a string of it.
    std::map<std::string, std::vector<ResolvedCommandRule>, std::less<>> allowed;
    std::map<std::string, std::vector<ResolvedCommandRule>, std::less<>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;
    bool check_app_commands = true;

    // The rules of `allowed` that admit a call of `command` from this window, webview and origin, in rule order;
    // nullopt when there is no access.
    [[nodiscard]] std::optional<Grants> find_grants(std::string_view command,
                                                   std::string_view window_label, std::string_view webview_label,
                                                   const CallerOrigin& origin) const;

    // The scope of a call that `grants` admitted: the lists of the command scopes its rules name, in rule order, then
    // the global scope of `manifest` (the plugin's name, "__app-acl__" for the program's own commands).
    [[nodiscard]] ScopeLists scope_of(std::string_view manifest, const Grants& grants) const;
};

}  // namespace quarn
