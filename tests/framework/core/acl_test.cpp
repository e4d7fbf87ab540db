/*
 * Tests the access-control layer: GlobPattern compiling and whole-label matching, RemotePattern
 * compiling and URL matching, and AccessAuthority::find_grants. Each grant test builds an
 * authority, either from build_access_authority or by filling its allowed and denied maps by hand.
 * It then runs command, window label, webview label and caller origin through check, comparing
 * grants by name. The cases show that a denied rule decides by origin alone. They also show that
 * an allowed rule admits when either label matches one of its patterns for that label, and that an
 * empty pattern list matches no label.
 */
#include "quarn/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/acl.h"
#include "grant_names.h"

namespace quarn {
namespace {

// One table row: the pattern, the label tried against it, and whether the whole label must match.
struct GlobCase {
    const char* pattern;
    const char* label;
    bool matches;
};

// Rows cover case-sensitive literals, "*" matching the empty label, "?" taking exactly one
// character (a multi-byte sequence counts as one), ranges, "!" negation, a "]" or "-" taken
// literally where a class allows it, backslash escapes, and a pattern with many stars that cannot
// match.
TEST(GlobPattern, MatchesWholeLabels) {
    // 200 bytes of 'a' and no 'b', so "*a*a*a*a*a*b" has many ways to try the stars and none
    // succeeds.
    const std::string many_a(200, 'a');
    const std::vector<GlobCase> cases = {
        {"main", "main", true},        {"main", "Main", false},       {"main", "MAIN", false},
        {"main", "mai", false},        {"main", "main2", false},      {"main", "", false},
        {"*", "", true},               {"*", "popup-1", true},        {"popup-*", "popup-1", true},
        {"popup-*", "popup-", true},   {"popup-*", "popup", false},   {"?", "a", true},
        {"?", "", false},              {"?", "ab", false},            {"?", "\xC3\xA9", true},
        {"a*b*c", "aXbYc", true},      {"a*b*c", "abcbc", true},      {"a*b*c", "acb", false},
        {"a*b*c", "abcb", false},      {"**x", "x", true},            {"[abc]x", "bx", true},
        {"[abc]x", "dx", false},       {"[a-z]", "m", true},          {"[a-z]", "M", false},
        {"[a-z]", "-", false},         {"[!x]", "y", true},           {"[!x]", "x", false},
        {"[!x]", "", false},           {"[]]", "]", true},            {"[a-]", "-", true},
        {"[!]]", "]", false},          {"\\*", "*", true},            {"\\*", "a", false},
        {"\\?x", "?x", true},          {"[\\]]", "]", true},          {"*[0-9]", "win7", true},
        {"*[0-9]", "win", false},      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        {"*a*a*a*a*a*b", many_a.c_str(), false},
    };
    for (const GlobCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
        const auto pattern = GlobPattern::compile(c.pattern);
        // ASSERT returns from the whole test body, so one pattern that fails to compile stops the
        // remaining rows; its error message is printed.
        ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
        // text() must hand back the source string exactly as written.
        EXPECT_EQ(pattern->text(), c.pattern);
        EXPECT_EQ(pattern->matches(c.label), c.matches);
    }
}

TEST(GlobPattern, MalformedClassesDoNotCompile) {
    // Rejected: unclosed classes, "[" or "[!" with nothing after, "[]" (a "]" right after "[" is a
    // member, so the class never closes), a reversed range, and a trailing backslash with nothing
    // to escape.
    for (const char* text : {"[abc", "[", "[!", "[]", "win[0-9", "[z-a]", "a\\"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(GlobPattern::compile(text).has_value());
    }
}

TEST(RemotePattern, MalformedTextDoesNotCompile) {
    // Each must fail: a port above 65535, an unclosed bracketed host, and a path holding an open
    // parenthesis.
    for (const char* text : {"https://app.harlume.com:99999/*", "https://[::1/*", "https://app.harlume.com/(*"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(RemotePattern::compile(text).has_value());
    }
}

// The host names handed to build_access_authority; which pages the program test admits follows
// from the rules built from them.
const harlume::config::AclHosts HOSTS{"app.harlume.com", "harlume.com"};
// Used both as the page passed to caller() and as the grant name a local rule yields in the
// expected lists.
constexpr const char* LOCAL = "local";

// One call to find_grants: the page URL ("local" for the framework's own content) and the rules it is granted by,
// named as in test::grant_names (empty: no access).
struct GrantCase {
    const char* command;
    const char* window;
    const char* webview;
    const char* page;
    std::vector<std::string> rules;
};

// The literal "local" becomes CallerOriginLocal; anything else must parse as a URL, and a parse
// failure is recorded as a test failure.
CallerOrigin caller(const char* page) {
    if (std::string_view(page) == LOCAL) return CallerOriginLocal{};
    auto address = url::Url::parse(page);
    EXPECT_TRUE(address.has_value()) << page;
    return *address;
}

// An empty rules list means find_grants must return no value; otherwise the grant names must equal
// the list, in the same order.
void check(const AccessAuthority& authority, const std::vector<GrantCase>& cases) {
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.window + "/" + c.webview + " " + c.page);
        const auto grants = authority.find_grants(c.command, c.window, c.webview, caller(c.page));
        if (c.rules.empty()) {
            EXPECT_FALSE(grants.has_value());
        } else {
            // ASSERT here ends the whole check call, so later cases in the same list are not run
            // after a missing grant.
            ASSERT_TRUE(grants.has_value());
            EXPECT_EQ(test::grant_names(*grants), c.rules);
        }
    }
}

// The program's rules want https on the default port (":443" and an upper-case host still match),
// refuse http, other ports, wss, unknown subdomains and lookalike hosts, need the window label
// exactly "main" whatever the webview, and grant nothing to plugin commands, unknown names or
// differently cased names.
TEST(FindGrants, ProgramAuthority) {
    const AccessAuthority authority = harlume::config::build_access_authority(HOSTS);
    // Expected grant names are the rule's pattern text, so each page maps to the one host pattern
    // that admits it.
    const std::string app = "https://app.harlume.com/*";
    const std::string apex = "https://harlume.com/*";
    const std::string www = "https://www.harlume.com/*";
    check(authority, {
        {"desktop_notify", "main", "main", "https://app.harlume.com/dashboard/inbox", {app}},
        {"desktop_unread", "main", "main", "https://app.harlume.com/dashboard/inbox", {app}},
        {"desktop_notify", "main", "main", "https://app.harlume.com", {app}},
        {"desktop_notify", "main", "main", "https://app.harlume.com/inbox?tab=all#top", {app}},
        {"desktop_notify", "main", "main", "https://app.harlume.com/?#", {app}},
        {"desktop_notify", "main", "main", "https://APP.harlume.com:443/x", {app}},
        {"desktop_notify", "main", "main", "http://app.harlume.com/dashboard/inbox", {}},
        {"desktop_notify", "main", "main", "https://app.harlume.com:8443/", {}},
        {"desktop_notify", "main", "main", "wss://app.harlume.com/", {}},
        {"desktop_notify", "main", "main", "https://harlume.com/pricing", {apex}},
        {"desktop_notify", "main", "main", "https://www.harlume.com/", {www}},
        {"desktop_notify", "main", "main", "https://evil.harlume.com/", {}},
        {"desktop_notify", "main", "main", "https://api.harlume.com/", {}},
        {"desktop_notify", "main", "main", "https://app.harlume.com.evil.com/", {}},
        {"desktop_notify", "main", "main", "https://evilharlume.com/", {}},
        {"desktop_notify", "main", "main", "https://harlume.com.evil.com/", {}},
        {"desktop_notify", "popup-1", "popup-1", "https://app.harlume.com/", {}},
        {"desktop_notify", "Main", "Main", "https://app.harlume.com/", {}},
        {"desktop_notify", "MAIN", "MAIN", "https://app.harlume.com/", {}},
        {"desktop_notify", "main", "other", "https://app.harlume.com/", {app}},
        {"desktop_notify", "other", "main", "https://app.harlume.com/", {}},
        {"desktop_notify", "main", "main", LOCAL, {LOCAL}},
        {"desktop_notify", "popup-1", "popup-1", LOCAL, {}},
        {"foo", "main", "main", "https://app.harlume.com/", {}},
        {"plugin:updater|check", "main", "main", LOCAL, {}},
        {"plugin:autostart|enable", "main", "main", "https://app.harlume.com/", {}},
        {"Desktop_notify", "main", "main", LOCAL, {}},
    });
}

// Patterns are compiled and dereferenced directly, so every label passed here must be a valid
// glob.
ResolvedCommandRule rule(CommandOrigin origin, std::vector<const char*> windows, std::vector<const char*> webviews) {
    ResolvedCommandRule r;
    r.origin = std::move(origin);
    for (const char* w : windows) r.window_patterns.push_back(*GlobPattern::compile(w));
    for (const char* w : webviews) r.webview_patterns.push_back(*GlobPattern::compile(w));
    return r;
}

// Reports bad text as a test failure before dereferencing the result.
RemotePattern remote(const char* text) {
    auto pattern = RemotePattern::compile(text);
    EXPECT_TRUE(pattern.has_value()) << text;
    return *pattern;
}

// The denied rule's "never" labels match neither label, yet the admin page is still refused, so
// denial ignores labels. "panel-?" takes one character, so "panel-12" is refused.
TEST(FindGrants, DeniedOriginWinsWhateverItsLabels) {
    AccessAuthority authority;
    authority.allowed["notify"] = {rule(remote("https://app.harlume.com/*"), {"main"}, {}),
                                   rule(CommandOriginLocal{}, {}, {"panel-?"})};
    authority.denied["notify"] = {rule(remote("https://app.harlume.com/admin/*"), {"never"}, {"never"})};
    check(authority, {
        {"notify", "main", "main", "https://app.harlume.com/admin/users", {}},
        {"notify", "main", "main", "https://app.harlume.com/inbox", {"https://app.harlume.com/*"}},
        {"notify", "any", "panel-1", LOCAL, {LOCAL}},
        {"notify", "any", "panel-12", LOCAL, {}},
    });
    // A denied local rule blocks local callers only.
    authority.denied["notify"].push_back(rule(CommandOriginLocal{}, {}, {}));
    // After the local denial is appended, the remote caller still gets its grant, and the local
    // caller gets nothing.
    check(authority, {
        {"notify", "any", "panel-1", LOCAL, {}},
        {"notify", "main", "main", "https://app.harlume.com/inbox", {"https://app.harlume.com/*"}},
    });
}

// More admitting rules than are kept in place: every one of them, in rule order, also in copies and after moves.
TEST(FindGrants, ManyAdmittingRulesKeepTheirOrder) {
    AccessAuthority authority;
    std::vector<std::string> expected;
    // Rule 3 names another host and rule 5 another window; the other five admit the call.
    for (int i = 0; i < 7; ++i) {
        // Rules 0, 1, 2, 4 and 6 admit the caller, so grants 0 to 4 come from those rules in that
        // order.
        authority.allowed["x"].push_back(rule(remote(i == 3 ? "https://other.example.com/*" : "https://*.example.com/*"),
                                              {i == 5 ? "side" : "main"}, {}));
        if (i != 3 && i != 5) expected.push_back("https://*.example.com/*");
    }
    // The local rule is last and absent from expected, because a remote caller never matches a
    // local origin.
    authority.allowed["x"].push_back(rule(CommandOriginLocal{}, {"main"}, {}));
    auto grants = authority.find_grants("x", "main", "main", caller("https://h.example.com/"));
    ASSERT_TRUE(grants.has_value());
    EXPECT_EQ(test::grant_names(*grants), expected);
    ASSERT_EQ(grants->size(), 5U);
    // Grant 4 has the address of rule 6 inside authority.allowed: grants refer to the stored
    // rules, so the authority and its rule vectors must stay unchanged while grants are held.
    EXPECT_EQ(&(*grants)[4], &authority.allowed["x"][6]);

    const Grants copy = *grants;
    Grants moved = std::move(*grants);
    EXPECT_EQ(test::grant_names(copy), expected);
    EXPECT_EQ(test::grant_names(moved), expected);
    // Moving out of a Grants must leave the source empty.
    EXPECT_TRUE(grants->empty());
    // A local caller matches only the final local rule, giving one grant; assigning it into moved
    // replaces all five entries.
    Grants few = *authority.find_grants("x", "main", "main", CallerOriginLocal{});
    moved = std::move(few);
    EXPECT_EQ(test::grant_names(moved), std::vector<std::string>{LOCAL});
}

// A pattern with no path, or just "/", matches any path. A query in the pattern must match
// exactly, while any fragment is accepted. "?#" accepts any query and fragment, a fragment in the
// pattern must match, and "*." needs at least one subdomain label.
TEST(RemotePattern, DefaultsForMissingParts) {
    struct Case {
        const char* pattern;
        const char* address;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"https://example.com", "https://example.com/any/path?q#h", true},
        {"https://example.com/", "https://example.com/any/path", true},
        {"https://example.com/docs/*", "https://example.com/docs/a?q=1#f", true},
        {"https://example.com/docs/*", "https://example.com/blog/a", false},
        {"https://example.com/docs?x=1", "https://example.com/docs?x=1#f", true},
        {"https://example.com/docs?x=1", "https://example.com/docs?x=2", false},
        {"https://example.com/*?#", "https://example.com/a?q=1#top", true},
        {"https://example.com/*#top", "https://example.com/a#top", true},
        {"https://example.com/*#top", "https://example.com/a#bottom", false},
        {"https://*.example.com/*", "https://a.example.com/", true},
        {"https://*.example.com/*", "https://example.com/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.address);
        AccessAuthority authority;
        // Window pattern "*" admits any label, so only the remote pattern decides each row.
        authority.allowed["x"] = {rule(remote(c.pattern), {"*"}, {})};
        const auto grants = authority.find_grants("x", "w", "w", caller(c.address));
        EXPECT_EQ(grants.has_value(), c.matches);
    }
}

}  // namespace
}  // namespace quarn
