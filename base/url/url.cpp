// The basic URL parser, the URL serializer and the URL API.
#include "base/url/url.h"

#include <charconv>
#include <cstddef>
#include <utility>

#include "base/url/internal.h"

namespace url {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

namespace {

// Wraps a message in std::unexpected so that a failing path in any function returning
// std::expected, whatever its value type, can simply return fail(...).
std::unexpected<Error> fail(const char* message) { return std::unexpected(Error{message}); }

// at() returns this for any position before the start or past the end. Bytes are read as unsigned
// char (0 to 255), so -1 never collides with a real code point.
constexpr int kEof = -1;

// special scheme
struct SpecialScheme {
    std::string_view name;
    // A file entry has no default port, so default_port("file") is empty and no file port is ever
    // dropped for matching a default.
    std::optional<std::uint16_t> port;
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
    // "ws" (2 bytes) and "https" (5 bytes) are the shortest and longest names in the table, so
    // other lengths are rejected before the linear search.
    if (scheme.size() < 2 || scheme.size() > 5) return nullptr;
    for (const auto& s : kSpecialSchemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

constexpr bool is_scheme_code_point(unsigned char c) {
    return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
}

// Windows drive letter
bool is_windows_drive_letter(std::string_view s) {
    // Exactly two bytes: an ASCII letter, then ':' or '|'. For example "C|" matches, but "C:/"
    // does not because its size is 3.
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// normalized Windows drive letter
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// starts with a Windows drive letter
bool starts_with_windows_drive_letter(std::string_view s) {
    // The first two bytes must form a drive letter, and the string must end there or go on with
    // '/', '\\', '?' or '#'. So "c:/x" and "c:" match, while "c:x" does not.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lowered, so `b` must already be lowercase. Every caller passes a lowercase literal
// such as "%2e".
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

// single-dot URL path segment
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

// double-dot URL path segment
bool is_double_dot(std::string_view s) {
    // The length picks the one spelling that can match: ".." for 2 bytes, ".%2e" or "%2e." for 4,
    // and "%2e%2e" for 6. The hex letter may be in either case.
    switch (s.size()) {
        case 2: return s == "..";
        case 4: return equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.");
        case 6: return equals_ignore_case(s, "%2e%2e");
        default: return false;
    }
}

// Covers every byte from 0x00 through 0x20, so the space is included along with the C0 controls.
constexpr bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }
constexpr bool is_tab_or_newline(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

void append_number(std::string& out, unsigned value) {
    char buf[12];
    // std::to_chars writes no terminator, so the digits are taken as the range from buf to r.ptr.
    // Twelve bytes hold any 32-bit unsigned value in decimal, and ports need at most five.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

}  // namespace

// The basic URL parser. The input is walked byte by byte: every code point the state machine looks at is ASCII,
// and percent-encoding UTF-8 byte by byte gives what encoding each code point gives.
class Parser {
public:
    enum class St {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Hostname, Port, File, FileSlash,
        FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    // input_ ends up viewing either the caller's bytes or storage_. The caller's input must
    // therefore outlive the parser. The record `url` is edited in place as states run.
    Parser(std::string_view input, const Url* base, Url& url, std::optional<St> state_override)
        : base_(base), url_(url), override_(state_override) {
        // 1. Leading and trailing C0 control or space go only when there is no url to change.
        if (!override_) {
            while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.front()))) {
                input.remove_prefix(1);
            }
            while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.back()))) {
                input.remove_suffix(1);
            }
        }
        // 2. ASCII tab or newline go; invalid UTF-8 becomes U+FFFD. Only then is a copy made.
        bool tab_or_newline = false;
        bool non_ascii = false;
        for (char ch : input) {
            const auto c = static_cast<unsigned char>(ch);
            // Bytes from 0x0E to 0x7F can be neither a tab or newline (0x09, 0x0A, 0x0D) nor
            // non-ASCII, so most input skips the two checks below.
            if (c > '\r' && c < 0x80) [[likely]] continue;
            tab_or_newline |= is_tab_or_newline(c);
            non_ascii |= c >= 0x80;
        }
        // The UTF-8 check runs only when a byte at or above 0x80 was seen, because pure ASCII is
        // always valid.
        const bool invalid = non_ascii && !detail::is_valid_utf8(input);
        // When there is nothing to strip or replace, no copy is made and input_ views the caller's
        // bytes directly.
        if (tab_or_newline || invalid) {
            std::string stripped;
            stripped.reserve(input.size());
            for (char ch : input) {
                if (!is_tab_or_newline(static_cast<unsigned char>(ch))) stripped.push_back(ch);
            }
            if (invalid) {
                // A replaced byte can grow from one byte to three, so the reserve is only a
                // starting size; the string grows further if needed.
                storage_.reserve(stripped.size() + 16);
                detail::append_utf8_with_replacement(storage_, stripped);
            } else {
                storage_ = std::move(stripped);
            }
            input = storage_;
        }
        input_ = input;
        // special_ is cached from the record's current scheme. set_scheme keeps it in step
        // whenever the scheme changes.
        special_ = url_.is_special();
    }

    [[nodiscard]] std::expected<void, Error> run();

private:
    [[nodiscard]] int at(std::ptrdiff_t p) const {
        // Both ends are checked. The Scheme state resets pointer_ to -1, and the loop reads one
        // position past the end to see EOF.
        return p >= 0 && static_cast<std::size_t>(p) < input_.size() ? static_cast<unsigned char>(input_[p]) : kEof;
    }
    [[nodiscard]] std::string_view remaining() const {
        // This is the input after the current code point. It is empty when pointer_ is on the last
        // byte or beyond it.
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next <= input_.size() ? input_.substr(next) : std::string_view{};
    }
    // A backslash acts as a slash only for special schemes. For any other scheme it is ordinary
    // data.
    [[nodiscard]] bool is_special_backslash(int c) const { return special_ && c == '\\'; }

    // The input from pointer up to the first code point that `stop` accepts (or the end). The states that append
    // code point after code point take such a run at once and move pointer to its last code point.
    template <typename Stop>
    [[nodiscard]] std::string_view take_run(Stop stop) {
        // The run begins at pointer_ itself, which the calling state has already found does not
        // stop. pointer_ must lie inside the input here.
        const auto start = static_cast<std::size_t>(pointer_);
        std::size_t end = start + 1;
        while (end < input_.size() && !stop(static_cast<unsigned char>(input_[end]))) ++end;
        // pointer_ lands on the last byte taken, so the loop's increment reads the stopping byte
        // next. For "ab/c" from 0 with stop '/', the run is "ab" and pointer_ becomes 1.
        pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        return input_.substr(start, end - start);
    }

    void set_scheme(std::string scheme) {
        url_.scheme_ = std::move(scheme);
        // Switching the scheme can switch between special and not special, which changes how
        // backslashes and queries are handled from here on.
        special_ = url_.is_special();
    }

    // shorten a URL's path
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    std::string_view input_;
    std::string storage_;
    // May be null. Every state that reads base_ is reached only after NoScheme or Scheme has
    // checked it.
    const Url* base_;
    Url& url_;
    std::optional<St> override_;
    St state_ = St::SchemeStart;
    std::ptrdiff_t pointer_ = 0;
    // Collects the scheme, then the authority text after the last '@', then the host, the port
    // digits or the current path segment. It is cleared between these uses.
    std::string buffer_;
    bool special_ = false;
    bool at_sign_seen_ = false;
    // Set by '[' and cleared by ']'. While it is set, a ':' inside an IPv6 literal such as "[::1]"
    // is not taken as the port separator.
    bool inside_brackets_ = false;
    // Set at the first ':' in the credentials. Every later ':', even after another '@', goes into
    // the password in percent-encoded form.
    bool password_token_seen_ = false;
};

std::expected<void, Error> Parser::run() {
    state_ = override_.value_or(St::SchemeStart);
    // The setters make the query or fragment non-null before they parse into it; a bare record gets an empty one.
    if (state_ == St::Query && !url_.query_) url_.query_.emplace();
    if (state_ == St::Fragment && !url_.fragment_) url_.fragment_.emplace();
    // Kept signed so it compares directly with pointer_, which can become -1.
    const auto size = static_cast<std::ptrdiff_t>(input_.size());

    // Each pass reads the code point at pointer_, including one pass at the end with kEof. A state
    // that decrements pointer_ makes the next state re-read the same code point.
    for (;; ++pointer_) {
        const int c = at(pointer_);
        switch (state_) {
            case St::SchemeStart:
                if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
                    buffer_.push_back(ascii_lower(static_cast<char>(c)));
                    state_ = St::Scheme;
                } else if (!override_) {
                    state_ = St::NoScheme;
                    --pointer_;
                } else {
                    return fail("invalid scheme");
                }
                break;

            case St::Scheme:
                if (c != kEof && is_scheme_code_point(static_cast<unsigned char>(c))) {
                    // The whole run of scheme code points is lowercased into buffer_ at once, so
                    // "HTTP" becomes "http".
                    for (char ch : take_run([](unsigned char b) { return !is_scheme_code_point(b); })) {
                        buffer_.push_back(ascii_lower(ch));
                    }
                } else if (c == ':') {
                    const bool buffer_special = find_special(buffer_) != nullptr;
                    if (override_) {
                        // A setter cannot move a URL between special and not special, nor make it file: with
                        // credentials, a port or an empty host.
                        if (special_ != buffer_special) return {};
                        if ((url_.includes_credentials() || url_.port_) && buffer_ == "file") return {};
                        if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty()) return {};
                    }
                    // The moved-from buffer is valid but unspecified, so it is cleared before it
                    // is reused for the authority or path.
                    set_scheme(std::move(buffer_));
                    buffer_.clear();
                    if (override_) {
                        if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
                        return {};
                    }
                    if (url_.scheme_ == "file") {
                        state_ = St::File;
                    } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state_ = St::SpecialRelativeOrAuthority;
                    } else if (special_) {
                        state_ = St::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state_ = St::PathOrAuthority;
                        ++pointer_;
                    } else {
                        // Anything else, such as "mailto:x", gets an opaque path. That path is
                        // then appended as a single string and never split into segments.
                        url_.opaque_path_.emplace();
                        state_ = St::OpaquePath;
                    }
                } else if (!override_) {
                    buffer_.clear();
                    state_ = St::NoScheme;
                    // For input such as "a b", the scan stops at the space. The loop's increment
                    // then brings pointer_ back to 0, and NoScheme re-reads from the first code
                    // point.
                    pointer_ = -1;  // start over from the first code point
                } else {
                    return fail("invalid scheme");
                }
                break;

            case St::NoScheme:
                // A base with an opaque path can resolve only a fragment-only reference, such as
                // "#x" against "mailto:a".
                if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return fail("missing scheme");
                if (base_->has_opaque_path() && c == '#') {
                    set_scheme(base_->scheme_);
                    url_.path_ = base_->path_;
                    url_.opaque_path_ = base_->opaque_path_;
                    url_.query_ = base_->query_;
                    url_.fragment_.emplace();
                    state_ = St::Fragment;
                } else if (base_->scheme_ != "file") {
                    state_ = St::Relative;
                    --pointer_;
                } else {
                    state_ = St::File;
                    --pointer_;
                }
                break;

            case St::SpecialRelativeOrAuthority:
                if (c == '/' && remaining().starts_with('/')) {
                    state_ = St::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state_ = St::Relative;
                    --pointer_;
                }
                break;

            case St::PathOrAuthority:
                if (c == '/') {
                    // The first '/' was already consumed by Scheme, so this '/' is the second one
                    // of "//".
                    state_ = St::Authority;
                } else {
                    state_ = St::Path;
                    --pointer_;
                }
                break;

            case St::Relative:
                // base_ is non-null here: both ways into Relative require a base.
                set_scheme(base_->scheme_);
                if (c == '/' || is_special_backslash(c)) {
                    state_ = St::RelativeSlash;
                } else {
                    // Every part of the base except its fragment is inherited. Empty input
                    // therefore yields the base without its fragment, and the loop ends with state
                    // still Relative.
                    url_.username_ = base_->username_;
                    url_.password_ = base_->password_;
                    url_.host_ = base_->host_;
                    url_.port_ = base_->port_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_.emplace();
                        state_ = St::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state_ = St::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = St::Path;
                        --pointer_;
                    }
                }
                break;

            case St::RelativeSlash:
                if (special_ && (c == '/' || c == '\\')) {
                    state_ = St::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state_ = St::Authority;
                } else {
                    // A reference like "/x" keeps the base's credentials, host and port but starts
                    // the path afresh.
                    url_.username_ = base_->username_;
                    url_.password_ = base_->password_;
                    url_.host_ = base_->host_;
                    url_.port_ = base_->port_;
                    state_ = St::Path;
                    --pointer_;
                }
                break;

            case St::SpecialAuthoritySlashes:
                state_ = St::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining().starts_with('/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                break;

            case St::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state_ = St::Authority;
                    --pointer_;
                }
                break;

            case St::Authority:
                if (c == '@') {
                    // An earlier '@' belongs to the credentials and was not kept in the buffer, so
                    // it is restored as "%40". "a@b@h" therefore gives the username "a%40b".
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char ch : buffer_) {
                        if (ch == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        // Each byte is encoded with the userinfo set, ':' included. So "a:b:c@h"
                        // gives the username "a" and the password "b%3Ac".
                        append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                       static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    buffer_.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
                    if (at_sign_seen_ && buffer_.empty()) return fail("missing host");
                    // Steps back over the host text and its terminator, so the loop's increment
                    // restarts Host on the host's first byte. For "h/" the buffer "h" moves
                    // pointer_ back by two.
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = St::Host;
                } else {
                    buffer_.append(take_run([this](unsigned char b) {
                        return b == '@' || b == '/' || b == '?' || b == '#' || is_special_backslash(b);
                    }));
                }
                break;

            case St::Host:
            case St::Hostname:
                // A host setter on a file URL defers to FileHost, which handles "localhost" and
                // empty hosts.
                if (override_ && url_.scheme_ == "file") {
                    --pointer_;
                    state_ = St::FileHost;
                } else if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return fail("missing host");
                    if (override_ == St::Hostname) return fail("unexpected port");
                    // The second argument is true only for schemes that are not special.
                    auto host = parse_host(buffer_, !special_);
                    if (!host) return std::unexpected(std::move(host.error()));
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = St::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
                    --pointer_;
                    if (special_ && buffer_.empty()) return fail("missing host");
                    // A setter may not empty the host while credentials or a port remain that
                    // would then have nothing to attach to.
                    if (override_ && buffer_.empty() && (url_.includes_credentials() || url_.port_)) {
                        return fail("missing host");
                    }
                    auto host = parse_host(buffer_, !special_);
                    if (!host) return std::unexpected(std::move(host.error()));
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = St::PathStart;
                    if (override_) return {};
                } else if (c == '[' || c == ']') {
                    inside_brackets_ = c == '[';
                    buffer_.push_back(static_cast<char>(c));
                } else {
                    buffer_.append(take_run([this](unsigned char b) {
                        return b == ':' || b == '/' || b == '?' || b == '#' || b == '[' || b == ']' ||
                               is_special_backslash(b);
                    }));
                }
                break;

            case St::Port:
                if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
                    buffer_.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c) || override_) {
                    if (!buffer_.empty()) {
                        unsigned long port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<unsigned long>(d - '0');
                            // The check runs after each digit, so "65536" fails on its last digit,
                            // and a long run of digits fails before unsigned long can overflow.
                            if (port > 65535) return fail("invalid port");
                        }
                        const auto value = static_cast<std::uint16_t>(port);
                        if (value == default_port(url_.scheme_)) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = value;
                        }
                        buffer_.clear();
                        if (override_) return {};
                    }
                    if (override_) return fail("invalid port");
                    state_ = St::PathStart;
                    --pointer_;
                } else {
                    return fail("invalid port");
                }
                break;

            case St::File:
                set_scheme("file");
                // A file URL always has a host. It starts empty and is replaced by the base's host
                // or the parsed host.
                url_.host_.emplace();
                if (c == '/' || c == '\\') {
                    state_ = St::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_.emplace();
                        state_ = St::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state_ = St::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(input_.substr(static_cast<std::size_t>(pointer_)))) {
                            shorten_path();
                        } else {
                            url_.path_.clear();
                        }
                        state_ = St::Path;
                        --pointer_;
                    }
                } else {
                    state_ = St::Path;
                    --pointer_;
                }
                break;

            case St::FileSlash:
                if (c == '/' || c == '\\') {
                    state_ = St::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(input_.substr(static_cast<std::size_t>(pointer_))) &&
                            !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0])) {
                            url_.path_.push_back(base_->path_[0]);
                        }
                    }
                    state_ = St::Path;
                    --pointer_;
                }
                break;

            case St::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (!override_ && is_windows_drive_letter(buffer_)) {
                        // The buffer is kept: it becomes the first path segment.
                        state_ = St::Path;
                    } else if (buffer_.empty()) {
                        url_.host_.emplace();
                        if (override_) return {};
                        state_ = St::PathStart;
                    } else {
                        auto host = parse_host(buffer_, !special_);
                        if (!host) return std::unexpected(std::move(host.error()));
                        if (*host == "localhost") host->clear();
                        url_.host_ = std::move(*host);
                        if (override_) return {};
                        buffer_.clear();
                        state_ = St::PathStart;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case St::PathStart:
                if (special_) {
                    state_ = St::Path;
                    // One leading '/' or '\\' is consumed. Any other code point is re-read by Path
                    // as the start of the first segment.
                    if (c != '/' && c != '\\') --pointer_;
                } else if (!override_ && c == '?') {
                    url_.query_.emplace();
                    state_ = St::Query;
                } else if (!override_ && c == '#') {
                    url_.fragment_.emplace();
                    state_ = St::Fragment;
                } else if (c != kEof) {
                    state_ = St::Path;
                    if (c != '/') --pointer_;
                } else if (override_ && !url_.host_) {
                    url_.path_.emplace_back();
                }
                break;

            case St::Path:
                if (c == kEof || c == '/' || is_special_backslash(c) || (!override_ && (c == '?' || c == '#'))) {
                    // A dot segment with no slash after it adds an empty segment so the path ends
                    // with '/'. "/a/b/.." gives "/a/", while "/a/./b" gives "/a/b".
                    const bool slash = c == '/' || is_special_backslash(c);
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        if (!slash) url_.path_.emplace_back();
                    } else if (is_single_dot(buffer_)) {
                        if (!slash) url_.path_.emplace_back();
                    } else {
                        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        url_.path_.push_back(std::move(buffer_));
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query_.emplace();
                        state_ = St::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state_ = St::Fragment;
                    }
                } else {
                    // The segment is encoded as it is read. '%' is not in the path set, so "%2e"
                    // stays readable to the dot checks above.
                    append_encoded(buffer_, take_run([this](unsigned char b) {
                        return b == '/' || is_special_backslash(b) || (!override_ && (b == '?' || b == '#'));
                    }), EncodeSet::Path);
                }
                break;

            case St::OpaquePath:
                if (c == '?' || c == '#') {
                    // Trailing spaces are dropped so that the serialization parses back to the same path.
                    auto& path = *url_.opaque_path_;
                    while (path.ends_with(' ')) path.pop_back();
                    if (c == '?') {
                        url_.query_.emplace();
                        state_ = St::Query;
                    } else {
                        url_.fragment_.emplace();
                        state_ = St::Fragment;
                    }
                } else if (c != kEof) {
                    // The run is encoded with the C0 control set, a narrower set than the one used
                    // for path segments.
                    append_encoded(*url_.opaque_path_, take_run([](unsigned char b) { return b == '?' || b == '#'; }),
                                   EncodeSet::C0Control);
                }
                break;

            case St::Query:
                // Under an override, '#' is data rather than a delimiter. The query set encodes
                // it, so a search setter given "a#b" stores "a%23b".
                if ((!override_ && c == '#') || c == kEof) {
                    if (c == '#') {
                        url_.fragment_.emplace();
                        state_ = St::Fragment;
                    }
                } else {
                    append_encoded(*url_.query_, take_run([this](unsigned char b) { return !override_ && b == '#'; }),
                                   special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case St::Fragment:
                if (c != kEof) {
                    // The stop test never succeeds, so the rest of the input is taken in a single
                    // run, for example "a b" becoming "a%20b".
                    append_encoded(*url_.fragment_, take_run([](unsigned char) { return false; }), EncodeSet::Fragment);
                }
                break;
        }
        if (pointer_ >= size) break;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Url

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const SpecialScheme* s = find_special(scheme);
    // Both a scheme that is not special and "file" give no default port.
    return s != nullptr ? s->port : std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return find_special(scheme) != nullptr; }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::expected<Url, Error> Url::parse(std::string_view input, const Url* base) {
    // The record is built inside the result and filled by the parser. On failure only the error is
    // returned, and the partly filled record is discarded.
    std::expected<Url, Error> url(std::in_place);
    Parser parser(input, base, *url, std::nullopt);
    if (auto ok = parser.run(); !ok) return std::unexpected(std::move(ok.error()));
    return url;
}

std::expected<Url, Error> Url::parse(std::string_view input, std::string_view base) {
    auto parsed_base = parse(base);
    // A base that fails to parse is reported with this fixed message, not with the base's own
    // parse error.
    if (!parsed_base) return std::unexpected(Error{"invalid base URL"});
    return parse(input, &*parsed_base);
}

bool Url::can_parse(std::string_view input, const Url* base) { return parse(input, base).has_value(); }

std::expected<void, Error> Url::parse_with_override(std::string_view input, State state) {
    // Value-initialized to the first enumerator, SchemeStart. The switch maps each public state to
    // the matching parser state.
    Parser::St st{};
    switch (state) {
        case State::SchemeStart: st = Parser::St::SchemeStart; break;
        case State::Scheme: st = Parser::St::Scheme; break;
        case State::Host: st = Parser::St::Host; break;
        case State::Hostname: st = Parser::St::Hostname; break;
        case State::Port: st = Parser::St::Port; break;
        case State::PathStart: st = Parser::St::PathStart; break;
        case State::Query: st = Parser::St::Query; break;
        case State::Fragment: st = Parser::St::Fragment; break;
    }
    // The parser works on a copy, so that a failure half-way leaves this record as it was.
    Url copy = *this;
    // No base is given, so a setter's input is never resolved against another URL.
    Parser parser(input, nullptr, copy, st);
    if (auto ok = parser.run(); !ok) return ok;
    *this = std::move(copy);
    return {};
}

// URL serializer
std::string Url::href() const {
    std::string out;
    // A reserve hint only. out grows past the estimate if the parts need more room.
    std::size_t estimate = scheme_.size() + 3 + username_.size() + password_.size() + 2 + 6;
    if (host_) estimate += host_->size();
    if (opaque_path_) estimate += opaque_path_->size();
    for (const auto& segment : path_) estimate += segment.size() + 1;
    if (query_) estimate += query_->size() + 1;
    if (fragment_) estimate += fragment_->size() + 1;
    out.reserve(estimate);

    out += scheme_;
    out.push_back(':');
    if (host_) {
        out += "//";
        if (includes_credentials()) {
            out += username_;
            // A username can be written alone. The ':' and password follow only when the password
            // is non-empty.
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += *host_;
        if (port_) {
            out.push_back(':');
            append_number(out, *port_);
        }
    }
    // A path starting with an empty segment would otherwise read as a host.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    if (opaque_path_) {
        out += *opaque_path_;
    } else {
        // Each segment is preceded by '/'. An empty path writes nothing here.
        for (const auto& segment : path_) {
            out.push_back('/');
            out += segment;
        }
    }
    // A present but empty query still writes '?'. Only a null query writes nothing.
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    return out;
}

// serialization of an origin
std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto path_url = parse(pathname());
        if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) return path_url->origin();
        return "null";
    }
    // Only these five schemes have a tuple origin. File and every other scheme give "null". A
    // default port was already dropped when parsing, so it never appears here.
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
        std::string out = scheme_;
        out += "://";
        out += host_.value_or("");
        if (port_) {
            out.push_back(':');
            append_number(out, *port_);
        }
        return out;
    }
    return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

std::string Url::host() const {
    // The port follows the host only when one is stored. A null host gives an empty string even if
    // a port is set.
    if (!host_) return {};
    std::string out = *host_;
    if (port_) {
        out.push_back(':');
        append_number(out, *port_);
    }
    return out;
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port() const {
    std::string out;
    if (port_) append_number(out, *port_);
    return out;
}

// URL path serializer
std::string Url::pathname() const {
    // An opaque path is returned as stored, without a leading '/'.
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// A present but empty query gives an empty string here, even though href() writes '?' for it.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

namespace {

// cannot have a username/password/port
bool cannot_have_credentials_or_port(const Url& url) {
    // A null or empty host, or the file scheme, leaves nowhere for credentials or a port.
    return !url.host_raw() || url.host_raw()->empty() || url.scheme() == "file";
}

}  // namespace

void Url::set_href(std::string_view value) {
    // Input that fails to parse leaves the record unchanged.
    if (auto parsed = parse(value)) *this = std::move(*parsed);
}

void Url::set_protocol(std::string_view value) {
    std::string input(value);
    // The ':' lets Scheme reach its commit branch. "https:foo" also works, because everything
    // after the first ':' is ignored.
    input.push_back(':');
    (void)parse_with_override(input, State::SchemeStart);
}

void Url::set_username(std::string_view value) {
    if (cannot_have_credentials_or_port(*this)) return;
    // The value is encoded directly with the userinfo set and is not parsed, so any ':' or '@' in
    // it is escaped.
    username_ = percent_encode(value, EncodeSet::Userinfo);
}

void Url::set_password(std::string_view value) {
    if (cannot_have_credentials_or_port(*this)) return;
    password_ = percent_encode(value, EncodeSet::Userinfo);
}

void Url::set_host(std::string_view value) {
    if (has_opaque_path()) return;
    (void)parse_with_override(value, State::Host);
}

void Url::set_hostname(std::string_view value) {
    if (has_opaque_path()) return;
    (void)parse_with_override(value, State::Hostname);
}

void Url::set_port(std::string_view value) {
    if (cannot_have_credentials_or_port(*this)) return;
    // An empty value clears the port here, because the Port state fails on input with no digits.
    if (value.empty()) {
        port_.reset();
        return;
    }
    (void)parse_with_override(value, State::Port);
}

void Url::set_pathname(std::string_view value) {
    if (has_opaque_path()) return;
    Url copy = *this;
    // PathStart only appends segments, so the path is cleared first. The copy is kept only if the
    // parse succeeds.
    copy.path_.clear();
    if (copy.parse_with_override(value, State::PathStart)) *this = std::move(copy);
}

namespace {

// potentially strip trailing spaces from an opaque path
void strip_trailing_spaces(std::optional<std::string>& opaque_path, const std::optional<std::string>& query,
                           const std::optional<std::string>& fragment) {
    // Spaces are stripped only when nothing follows the opaque path, since trailing spaces would
    // then end the serialization.
    if (!opaque_path || query || fragment) return;
    while (opaque_path->ends_with(' ')) opaque_path->pop_back();
}

}  // namespace

void Url::set_search(std::string_view value) {
    if (value.empty()) {
        // An empty value makes the query null, not empty, so href() writes no '?'.
        query_.reset();
        strip_trailing_spaces(opaque_path_, query_, fragment_);
        return;
    }
    if (value.front() == '?') value.remove_prefix(1);
    Url copy = *this;
    // The new text goes into a fresh empty query, so it replaces the old query rather than adding
    // to it.
    copy.query_.emplace();
    if (copy.parse_with_override(value, State::Query)) *this = std::move(copy);
}

void Url::set_hash(std::string_view value) {
    if (value.empty()) {
        fragment_.reset();
        strip_trailing_spaces(opaque_path_, query_, fragment_);
        return;
    }
    // Only one leading '#' is removed. Later '#' bytes stay in the fragment.
    if (value.front() == '#') value.remove_prefix(1);
    Url copy = *this;
    // The fragment starts empty so that the Fragment state replaces the old fragment rather than
    // appending to it.
    copy.fragment_.emplace();
    if (copy.parse_with_override(value, State::Fragment)) *this = std::move(copy);
}

}  // namespace url
