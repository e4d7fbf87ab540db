/*
 * Builds the updater's errors and their messages. IoError holds an OS error code, a message or
 * both, and to_string prefers the message. UpdateError pairs a kind with a payload: a text, a list
 * of texts, a path, a pair of texts, an IoError or a verifier error. Named factories fill the
 * payload each kind needs, and to_string reads it back by kind. lossy_utf8 and the quoting helpers
 * turn raw bytes and lists into printable text for those messages.
 */
#include "updates/engine/error.h"

#include <cerrno>
#include <cstdint>

#include "base/http/http.h"

namespace harlume::updates::engine {

// Reads errno at the moment of the call, so it must come right after the failing system call,
// before anything else can change errno.
IoError IoError::last_os_error() { return IoError(std::error_code(errno, std::system_category())); }

std::optional<std::error_code> IoError::code() const {
    // A zero code counts as no code.
    if (!code_) return std::nullopt;
    return code_;
}

bool IoError::is_permission_denied() const {
    // Both EACCES and EPERM count as a permission failure.
    return code_ == std::errc::permission_denied || code_ == std::errc::operation_not_permitted;
}

std::string IoError::to_string() const {
    // A message always wins over the code; with neither, the empty message is returned. OS and
    // generic codes get their number appended, as in "<message> (os error 2)".
    if (!message_.empty() || !code_) return message_;
    if (code_.category() == std::system_category() || code_.category() == std::generic_category())
        return code_.message() + " (os error " + std::to_string(code_.value()) + ")";
    return code_.message();
}

// Copies ASCII bytes and complete valid UTF-8 sequences as they are, and replaces each invalid or
// cut-short part with one replacement character.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the range of its second byte (which rules out overlong forms, surrogates
        // and code points above U+10FFFF); later bytes are 80..BF.
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        // Any other lead byte keeps length 0: a stray continuation byte 80..BF, C0, C1 or F5..FF.
        // Each such byte is replaced on its own.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 needs a second byte from A0 up, ED one up to 9F, F0 one from 90 up, and F4 one up
            // to 8F; every other lead keeps the 80..BF range.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // The longest prefix that could still be valid is replaced by one U+FFFD when it is cut short.
        std::size_t valid = length == 0 ? 0 : 1;
        // Stops at the first byte that does not fit or at the end of the input.
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const std::uint8_t next = byte(i + valid);
            const bool fits = valid == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
            if (!fits) break;
            ++valid;
        }
        if (length != 0 && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only the bytes that matched are skipped, so the byte that broke the sequence is
            // examined again as a new lead. For E2 41, one replacement is written and then 'A' is
            // copied; for E2 82 at the end of the input, one replacement covers both bytes.
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

// Converts the path's native byte string, so a name that is not valid UTF-8 still gives readable
// text.
std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

void append_unicode_escape(std::string& out, unsigned value) {
    constexpr char digits[] = "0123456789abcdef";
    out.append("\\u{");
    if (value >= 0x10) out.push_back(digits[value >> 4]);
    out.push_back(digits[value & 0xF]);
    out.push_back('}');
}

// A text as a double-quoted literal: quote and backslash escaped, control characters as escape sequences.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\0': out.append("\\0"); break;
        default:
            // Bytes from 0x80 up are copied unchanged, so UTF-8 in the text survives.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                append_unicode_escape(out, static_cast<unsigned char>(c));
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
}

// For example {"a", "b\"c"} gives ["a", "b\"c"] with the inner quote escaped; an empty list gives
// [].
std::string list_literal(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.append(", ");
        append_quoted(out, items[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

UpdateError::UpdateError(const http::Error& error) : kind_(UpdateErrorKind::HttpClient), payload_(error.text()) {}

UpdateError UpdateError::platform_not_found(std::string platform) {
    return UpdateError(UpdateErrorKind::PlatformNotFound, std::move(platform));
}

UpdateError UpdateError::fallback_platforms_not_found(std::vector<std::string> platforms) {
    return UpdateError(UpdateErrorKind::FallbackPlatformsNotFound, std::move(platforms));
}

UpdateError UpdateError::network(std::string message) {
    return UpdateError(UpdateErrorKind::Network, std::move(message));
}

UpdateError UpdateError::signature_text(std::string base64_text) {
    return UpdateError(UpdateErrorKind::SignatureText, std::move(base64_text));
}

UpdateError UpdateError::install_and_restore_failed(std::filesystem::path left_at) {
    return UpdateError(UpdateErrorKind::InstallAndRestoreFailed, std::move(left_at));
}

UpdateError UpdateError::signed_version_mismatch(std::string signed_version, std::string announced_version) {
    return UpdateError(UpdateErrorKind::SignedVersionMismatch,
                       TwoTexts{std::move(signed_version), std::move(announced_version)});
}

std::string UpdateError::to_string() const {
    // Returns a copy of the string payload; std::get throws bad_variant_access if the payload is
    // not a string, so every kind that reaches this lambda must have been built with a text.
    const auto text = [this] { return std::get<std::string>(payload_); };
    switch (kind_) {
    case UpdateErrorKind::NoEndpoints: return "Updater does not have any endpoints set.";
    case UpdateErrorKind::Io: return std::get<IoError>(payload_).to_string();
    case UpdateErrorKind::Signature:
        // The verifier's own text is used when there is one; otherwise the stored text.
        if (const auto* verifier = minisign_error()) return std::string(verifier->text());
        return text();
    case UpdateErrorKind::VersionParse:
    case UpdateErrorKind::Json:
    case UpdateErrorKind::UrlParse:
    case UpdateErrorKind::HttpClient:
    case UpdateErrorKind::Base64:
    case UpdateErrorKind::Http:
    case UpdateErrorKind::Framework: return text();
    case UpdateErrorKind::NoValidRelease: return "Could not fetch a valid release JSON from the remote";
    case UpdateErrorKind::UnsupportedArchitecture:
        return "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.";
    case UpdateErrorKind::UnsupportedSystem: return "Unsupported OS, expected one of `linux`, `darwin` or `windows`.";
    case UpdateErrorKind::NoExtractPath: return "Failed to determine updater package extract path.";
    case UpdateErrorKind::PlatformNotFound:
        return "the platform `" + text() + "` was not found in the response `platforms` object";
    case UpdateErrorKind::FallbackPlatformsNotFound:
        return "None of the fallback platforms `" + list_literal(std::get<std::vector<std::string>>(payload_)) +
               "` were found in the response `platforms` object";
    case UpdateErrorKind::Network: return "`" + text() + "`";
    case UpdateErrorKind::SignatureText:
        return "The signature " + text() +
               " could not be decoded, please check if it is a valid base64 string. The signature must be the "
               "contents of the `.sig` file generated by the Quarn bundler, as a string.";
    case UpdateErrorKind::TempDirOtherVolume: return "temp directory is not on the same mount point as the app";
    case UpdateErrorKind::InstallAndRestoreFailed:
        // The path goes through display_path, so bytes that are not valid UTF-8 cannot break the
        // message.
        return "failed to install the update and to restore the previous app, which was left at " +
               display_path(std::get<std::filesystem::path>(payload_));
    case UpdateErrorKind::ExecutableNotInArchive: return "binary for the current target not found in the archive";
    case UpdateErrorKind::TempDirCreation: return "failed to create temporary directory";
    case UpdateErrorKind::AuthenticationFailed: return "Authentication failed or was cancelled";
    case UpdateErrorKind::DebInstallFailed: return "Failed to install .deb package";
    case UpdateErrorKind::PackageInstallFailed: return "Failed to install package";
    case UpdateErrorKind::InvalidBinaryFormat: return "invalid updater binary format";
    case UpdateErrorKind::InvalidHeaderValue: return "failed to parse header value";
    case UpdateErrorKind::InvalidHeaderName: return "invalid HTTP header name";
    case UpdateErrorKind::DateFormat: return "Failed to format date";
    case UpdateErrorKind::InsecureEndpoint:
        return "The configured updater endpoint must use a secure protocol like `https`.";
    case UpdateErrorKind::SignedVersionMismatch: {
        // The first text is the version that was signed, the second the one the endpoint
        // announced, in the order the factory stores them.
        const auto& [signed_version, announced] = std::get<TwoTexts>(payload_);
        return "The update was signed for version " + signed_version +
               " but the update endpoint announced version " + announced +
               ". The endpoint response may have been tampered with to force installing a different release.";
    }
    case UpdateErrorKind::SignedVersionMissing:
        return "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
               "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
    }
    // Reached only when kind_ holds a value outside the listed kinds; the message is then empty.
    return {};
}

}  // namespace harlume::updates::engine
