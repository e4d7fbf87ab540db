// The release check: asks the configured endpoints, one after another, for a release description, reads it, decides
// whether it is an update for the running version and picks this platform's entry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "base/semver/semver.h"
#include "base/time/rfc3339.h"
#include "base/url/url.h"
#include "updates/engine/error.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {

// The User-Agent of every update request.
inline constexpr std::string_view UPDATER_USER_AGENT = "quarn-plugin-updater/2.14.1";
// The Accept value of a check request, unless the configured headers carry an Accept header.
inline constexpr std::string_view RELEASE_ACCEPT = "application/json";
// The largest release description a check reads.
inline constexpr std::uint64_t MAX_RELEASE_BYTES = 16 * 1024 * 1024;
// The target of a check without a target override.
inline constexpr std::string_view DEFAULT_TARGET = "darwin";

// The kind of package the program was shipped as.
enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis, App };

// The kind named by the last three characters of a 27-byte marker; anything else is an application bundle.
[[nodiscard]] BundleKind bundle_kind_from_marker(std::string_view marker);
// The kind of this program, from the marker in its constant data (which a packager may rewrite in the binary).
[[nodiscard]] BundleKind current_bundle_type();
// The name "{{bundle_type}}" and the first platform key use: "deb", "rpm", "appimage", "msi", "nsis" or "app".
[[nodiscard]] std::string_view installer_name(BundleKind kind);

// One platform's archive.
struct ReleaseManifestPlatform {
    url::Url url;
    std::string signature;
};

// A release read and validated from one description: a single entry for every platform, or one per platform key.
struct RemoteRelease {
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<rfc3339::DateTime> date;
    std::variant<ReleaseManifestPlatform, std::map<std::string, ReleaseManifestPlatform>> data;
};

// The running version as it goes into an address: bytes 0x00-0x1F, '+', 0x7F and 0x80 up as %XX.
[[nodiscard]] std::string percent_encode_version(std::string_view version);
// An endpoint's text with the placeholders filled in order, each replacement working on the previous one's result.
[[nodiscard]] std::string fill_endpoint_placeholders(std::string text, std::string_view encoded_version,
                                                     std::string_view target, std::string_view arch,
                                                     std::string_view installer);

// A response body as JSON, whatever its content type says, its objects' keys in the order received; a body that is
// not JSON (nesting deeper than a reader should follow included) is an HttpClient error.
[[nodiscard]] std::expected<nlohmann::ordered_json, UpdateError> parse_release_body(
    std::span<const std::uint8_t> body);
// "version" (or "name"): a JSON string; leading lowercase "v"s dropped; the rest a semantic version. Json errors.
[[nodiscard]] std::expected<semver::Version, UpdateError> parse_release_version(const nlohmann::ordered_json& value);
// A release description, as an object or in the array form. Json errors.
[[nodiscard]] std::expected<RemoteRelease, UpdateError> read_remote_release(const nlohmann::ordered_json& value);

// The entry for `platform`: the single entry whatever the key, else the entry under exactly that key
// (PlatformNotFound).
[[nodiscard]] std::expected<url::Url, UpdateError> release_download_url(const RemoteRelease& release,
                                                                        std::string_view platform);
[[nodiscard]] std::expected<std::string, UpdateError> release_signature(const RemoteRelease& release,
                                                                        std::string_view platform);

// Asks the updater's endpoints in order: an Update, no update (nullopt), or the error. Runs as a task on the
// runtime; abandoning it ends the exchange in progress. The updater is copied; nothing of it changes.
[[nodiscard]] asio::awaitable<std::expected<std::optional<Update>, UpdateError>> check_release(Updater updater);

}  // namespace harlume::updates::engine
