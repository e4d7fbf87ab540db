// The update engine's one error type: every fallible engine operation fails with exactly one UpdateError.
//
// Message kinds show a fixed text or template; wrapping kinds keep the other facility's error whole and show its
// own text, unchanged. The order of the kinds is their declaration order and is never stored or sent anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64/base64.h"
#include "base/minisign/minisign.h"
#include "base/semver/semver.h"
#include "base/url/url.h"
#include "quarn/error.h"

namespace http {
class Error;
}

namespace harlume::updates::engine {

enum class UpdateErrorKind {
    NoEndpoints,
    Io,
    VersionParse,
    Json,
    NoValidRelease,
    UnsupportedArchitecture,
    UnsupportedSystem,
    NoExtractPath,
    UrlParse,
    HttpClient,
    PlatformNotFound,
    FallbackPlatformsNotFound,
    Network,
    Signature,
    Base64,
    SignatureText,
    TempDirOtherVolume,
    InstallAndRestoreFailed,
    ExecutableNotInArchive,
    TempDirCreation,
    AuthenticationFailed,
    DebInstallFailed,
    PackageInstallFailed,
    InvalidBinaryFormat,
    Http,
    InvalidHeaderValue,
    InvalidHeaderName,
    DateFormat,
    InsecureEndpoint,
    SignedVersionMismatch,
    SignedVersionMissing,
    Framework,
};

// An I/O error: either an operating-system error (an error code, shown as the system's description and the code,
// "Permission denied (os error 13)"), or a message of our own, optionally classified by an error code that is
// not shown ("Failed to move the new app into place").
class IoError {
public:
    explicit IoError(std::error_code code) : code_(code) {}
    explicit IoError(std::string message) : message_(std::move(message)) {}
    IoError(std::error_code kind, std::string message) : code_(kind), message_(std::move(message)) {}

    // The current errno as an operating-system error.
    [[nodiscard]] static IoError last_os_error();

    // The code, when the error has one (an operating-system error, or a message classified by a code).
    [[nodiscard]] std::optional<std::error_code> code() const;
    // True for EACCES and EPERM, whether the code came from the system or classifies a message.
    [[nodiscard]] bool is_permission_denied() const;
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    std::error_code code_;
    std::string message_;
};

// Errors of facilities that keep nothing but their text. Each wrapping kind has its own type, so that a plain
// conversion picks the kind.
struct JsonError {
    std::string message;
};
struct HttpClientError {
    std::string message;
};
struct SignatureError {  // the minisign verifier's error
    std::string message;
};
struct Base64Error {
    std::string message;
};
struct HttpRequestError {  // building a request: method, status, URI or header
    std::string message;
};

// A path as text: bytes that are not valid UTF-8 show as U+FFFD, one per maximal invalid sequence.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

class UpdateError {
public:
    // Plain conversions from the wrapped facilities' errors.
    UpdateError(IoError error) : kind_(UpdateErrorKind::Io), payload_(std::move(error)) {}
    UpdateError(semver::Error error) : kind_(UpdateErrorKind::VersionParse), payload_(std::move(error.message)) {}
    UpdateError(JsonError error) : kind_(UpdateErrorKind::Json), payload_(std::move(error.message)) {}
    UpdateError(url::Error error) : kind_(UpdateErrorKind::UrlParse), payload_(std::move(error.message)) {}
    UpdateError(HttpClientError error) : kind_(UpdateErrorKind::HttpClient), payload_(std::move(error.message)) {}
    UpdateError(const http::Error& error);
    UpdateError(SignatureError error) : kind_(UpdateErrorKind::Signature), payload_(std::move(error.message)) {}
    UpdateError(minisign::Error error) : kind_(UpdateErrorKind::Signature), payload_(error) {}
    UpdateError(Base64Error error) : kind_(UpdateErrorKind::Base64), payload_(std::move(error.message)) {}
    UpdateError(base64::Error error) : kind_(UpdateErrorKind::Base64), payload_(std::move(error.message)) {}
    UpdateError(HttpRequestError error) : kind_(UpdateErrorKind::Http), payload_(std::move(error.message)) {}
    UpdateError(quarn::Error error) : kind_(UpdateErrorKind::Framework), payload_(std::move(error.message)) {}

    // Every kind, with its payload.
    static UpdateError no_endpoints() { return UpdateError(UpdateErrorKind::NoEndpoints); }
    static UpdateError io(IoError error) { return UpdateError(std::move(error)); }
    static UpdateError version_parse(semver::Error error) { return UpdateError(std::move(error)); }
    static UpdateError json(std::string message) { return UpdateError(JsonError{std::move(message)}); }
    static UpdateError no_valid_release() { return UpdateError(UpdateErrorKind::NoValidRelease); }
    static UpdateError unsupported_architecture() { return UpdateError(UpdateErrorKind::UnsupportedArchitecture); }
    static UpdateError unsupported_system() { return UpdateError(UpdateErrorKind::UnsupportedSystem); }
    static UpdateError no_extract_path() { return UpdateError(UpdateErrorKind::NoExtractPath); }
    static UpdateError url_parse(url::Error error) { return UpdateError(std::move(error)); }
    static UpdateError http_client(std::string message) { return UpdateError(HttpClientError{std::move(message)}); }
    static UpdateError platform_not_found(std::string platform);
    static UpdateError fallback_platforms_not_found(std::vector<std::string> platforms);
    static UpdateError network(std::string message);
    static UpdateError signature(std::string message) { return UpdateError(SignatureError{std::move(message)}); }
    static UpdateError base64(std::string message) { return UpdateError(Base64Error{std::move(message)}); }
    static UpdateError signature_text(std::string base64_text);
    static UpdateError temp_dir_other_volume() { return UpdateError(UpdateErrorKind::TempDirOtherVolume); }
    static UpdateError install_and_restore_failed(std::filesystem::path left_at);
    static UpdateError executable_not_in_archive() { return UpdateError(UpdateErrorKind::ExecutableNotInArchive); }
    static UpdateError temp_dir_creation() { return UpdateError(UpdateErrorKind::TempDirCreation); }
    static UpdateError authentication_failed() { return UpdateError(UpdateErrorKind::AuthenticationFailed); }
    static UpdateError deb_install_failed() { return UpdateError(UpdateErrorKind::DebInstallFailed); }
    static UpdateError package_install_failed() { return UpdateError(UpdateErrorKind::PackageInstallFailed); }
    static UpdateError invalid_binary_format() { return UpdateError(UpdateErrorKind::InvalidBinaryFormat); }
    static UpdateError http(std::string message) { return UpdateError(HttpRequestError{std::move(message)}); }
    static UpdateError invalid_header_value() { return UpdateError(UpdateErrorKind::InvalidHeaderValue); }
    static UpdateError invalid_header_name() { return UpdateError(UpdateErrorKind::InvalidHeaderName); }
    static UpdateError date_format() { return UpdateError(UpdateErrorKind::DateFormat); }
    static UpdateError insecure_endpoint() { return UpdateError(UpdateErrorKind::InsecureEndpoint); }
    static UpdateError signed_version_mismatch(std::string signed_version, std::string announced_version);
    static UpdateError signed_version_missing() { return UpdateError(UpdateErrorKind::SignedVersionMissing); }
    static UpdateError framework(quarn::Error error) { return UpdateError(std::move(error)); }

    [[nodiscard]] UpdateErrorKind kind() const { return kind_; }
    [[nodiscard]] std::string to_string() const;

    // The wrapped I/O error of kind Io, else null.
    [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    // The path of InstallAndRestoreFailed, else null.
    [[nodiscard]] const std::filesystem::path* path() const { return std::get_if<std::filesystem::path>(&payload_); }
    // The verifier's error of Signature when it was built from one, else null.
    [[nodiscard]] const minisign::Error* minisign_error() const { return std::get_if<minisign::Error>(&payload_); }
    // The platform keys of FallbackPlatformsNotFound, else null.
    [[nodiscard]] const std::vector<std::string>* platforms() const {
        return std::get_if<std::vector<std::string>>(&payload_);
    }

private:
    using TwoTexts = std::pair<std::string, std::string>;
    using Payload = std::variant<std::monostate, std::string, IoError, minisign::Error, std::vector<std::string>,
                                 std::filesystem::path, TwoTexts>;

    explicit UpdateError(UpdateErrorKind kind, Payload payload = {}) : kind_(kind), payload_(std::move(payload)) {}

    UpdateErrorKind kind_;
    // The text payload of the wrapping kinds other than Io is the wrapped error's own text; for PlatformNotFound,
    // Network and SignatureText it is the text the template is filled with.
    Payload payload_;
};

}  // namespace harlume::updates::engine
