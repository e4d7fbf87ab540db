/*
 * Turns endpoint responses into a chosen update. check_release fills each endpoint's placeholders,
 * fetches the address with a freshly built client, bounds the body and parses it as JSON, then
 * reads it into a RemoteRelease through fields_of and the small readers; the first endpoint that
 * yields a release ends the loop. The release is then compared with the running version, by a
 * configured comparator or by semantic ordering. choose_platform then picks its entry, and the
 * bundle kind read from the patchable marker decides the first key tried. Failures travel as
 * UpdateError values inside std::expected.
 */
#include "updates/engine/check.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "base/http/http.h"

namespace harlume::updates::engine {

namespace {

using Json = nlohmann::ordered_json;  // keeps the description's key order for raw_json

// Patched in the binary by packagers; the last three characters name the kind. Read through a volatile pointer so
// that the compiler keeps the bytes in the binary and never folds them into the code.
constexpr std::size_t MARKER_SIZE = 27;
// A packager overwrites these bytes in place with another 27-character marker. The unpatched text
// ends in "UNK", which bundle_kind_from_marker maps to App.
[[gnu::used]] volatile const char BUNDLE_TYPE_MARKER[] = "HARLUME_BUNDLE_TYPE_VAR_UNK";
static_assert(sizeof BUNDLE_TYPE_MARKER == MARKER_SIZE + 1);

// Deeper nesting is refused before parsing: a copy or comparison of the value would recurse that deep.
constexpr std::size_t MAX_JSON_DEPTH = 128;

[[nodiscard]] std::string json_type(const Json& value) { return value.type_name(); }

[[nodiscard]] UpdateError invalid_type(const Json& value, std::string_view expected) {
    return UpdateError::json("invalid type: " + json_type(value) + ", expected " + std::string(expected));
}

// The greatest depth of [ and { in `text`, outside strings; stops counting past `limit`.
[[nodiscard]] std::size_t nesting_depth(std::span<const std::uint8_t> text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    // Brackets inside strings are skipped, and a backslash escapes the next byte, so [{"a":"[["}]
    // gives 2. Unmatched closers never take the depth below zero.
    for (const std::uint8_t byte : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (byte == '\\') escaped = true;
            else if (byte == '"') in_string = false;
        } else if (byte == '"') {
            in_string = true;
        } else if (byte == '[' || byte == '{') {
            deepest = std::max(deepest, ++depth);
            // Leaving early returns limit + 1, which is enough for the caller's > test without
            // scanning the rest of a large body.
            if (deepest > limit) break;
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

[[nodiscard]] std::expected<std::optional<std::string>, UpdateError> optional_text(const Json& value) {
    // Null and a missing field (through or_null) both read as absent; any other non-string is a
    // Json error.
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

[[nodiscard]] std::expected<url::Url, UpdateError> read_url(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    // A parse failure carries the URL parser's own message as a Json error.
    auto parsed = url::Url::parse(value.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(UpdateError::json(parsed.error().message));
    return std::move(*parsed);
}

[[nodiscard]] std::expected<std::optional<url::Url>, UpdateError> optional_url(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return read_url(value);
}

// A platform entry: {"url": ..., "signature": ...} (other keys ignored), or [url, signature].
[[nodiscard]] std::expected<ReleaseManifestPlatform, UpdateError> read_platform(const Json& value) {
    const Json* url_value = nullptr;
    const Json* signature_value = nullptr;
    if (value.is_object()) {
        const auto url_field = value.find("url");
        const auto signature_field = value.find("signature");
        // Both keys are checked before either value's type, so a missing signature is reported
        // even when the url is malformed.
        if (url_field == value.end()) return std::unexpected(UpdateError::json("missing field `url`"));
        if (signature_field == value.end()) return std::unexpected(UpdateError::json("missing field `signature`"));
        url_value = &*url_field;
        signature_value = &*signature_field;
    } else if (value.is_array()) {
        if (value.size() != 2) {
            return std::unexpected(UpdateError::json("invalid length " + std::to_string(value.size()) +
                                                     ", expected struct ReleaseManifestPlatform with 2 elements"));
        }
        // In the array form the first element is the url and the second the signature.
        url_value = &value[0];
        signature_value = &value[1];
    } else {
        return std::unexpected(invalid_type(value, "struct ReleaseManifestPlatform"));
    }
    auto address = read_url(*url_value);
    if (!address) return std::unexpected(address.error());
    if (!signature_value->is_string()) return std::unexpected(invalid_type(*signature_value, "a string"));
    return ReleaseManifestPlatform{std::move(*address), signature_value->get<std::string>()};
}

[[nodiscard]] std::expected<std::optional<std::map<std::string, ReleaseManifestPlatform>>, UpdateError>
read_platforms(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, ReleaseManifestPlatform> platforms;
    for (const auto& [key, entry] : value.items()) {
        // The first bad entry fails the whole map.
        auto platform = read_platform(entry);
        if (!platform) return std::unexpected(platform.error());
        platforms.insert_or_assign(key, std::move(*platform));
    }
    return platforms;
}

// The six fields of a description, as found (null for a missing optional one).
struct Fields {
    const Json* version = nullptr;
    const Json* notes = nullptr;
    const Json* pub_date = nullptr;
    const Json* platforms = nullptr;
    const Json* url = nullptr;
    const Json* signature = nullptr;
};

[[nodiscard]] std::expected<Fields, UpdateError> fields_of(const Json& value) {
    Fields fields;
    if (value.is_array()) {
        // Positional: every one of the six present, no more.
        if (value.size() < 6) {
            return std::unexpected(UpdateError::json("invalid length " + std::to_string(value.size()) +
                                                     ", expected struct RemoteRelease with 6 elements"));
        }
        if (value.size() > 6) {
            return std::unexpected(UpdateError::json("invalid length " + std::to_string(value.size()) +
                                                     ", expected fewer elements in array"));
        }
        // Positions follow the Fields order: version, notes, pub_date, platforms, url, signature.
        return Fields{&value[0], &value[1], &value[2], &value[3], &value[4], &value[5]};
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct RemoteRelease"));
    const auto field = [&](const char* name) -> const Json* {
        const auto found = value.find(name);
        return found == value.end() ? nullptr : &*found;
    };
    const Json* version = field("version");
    const Json* name = field("name");
    // "name" is accepted in place of "version", but having both is refused as a duplicate version.
    // Keys beyond the six are ignored.
    if (version != nullptr && name != nullptr) {
        return std::unexpected(UpdateError::json("duplicate field `version`"));
    }
    fields.version = version != nullptr ? version : name;
    if (fields.version == nullptr) return std::unexpected(UpdateError::json("missing field `version`"));
    fields.notes = field("notes");
    fields.pub_date = field("pub_date");
    fields.platforms = field("platforms");
    fields.url = field("url");
    fields.signature = field("signature");
    return fields;
}

// A shared null lets an absent field go by reference to the same readers as a present one.
const Json NULL_JSON = nullptr;

[[nodiscard]] const Json& or_null(const Json* value) { return value != nullptr ? *value : NULL_JSON; }

[[nodiscard]] const ReleaseManifestPlatform* entry_for(const RemoteRelease& release, std::string_view platform) {
    // A single entry answers for any platform key; only the map form can miss.
    if (const auto* single = std::get_if<ReleaseManifestPlatform>(&release.data)) return single;
    const auto& platforms = std::get<std::map<std::string, ReleaseManifestPlatform>>(release.data);
    const auto found = platforms.find(std::string(platform));
    return found == platforms.end() ? nullptr : &found->second;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains the placeholder is not
    // expanded again. Replacing "{{a}}" with "x{{a}}" in "{{a}}" gives "x{{a}}".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Builds a new client per endpoint from the updater's settings. Certificate and hostname checks
// are relaxed only when the config asks, no_proxy takes precedence over a proxy, and
// configure_client runs last so it can override anything set before it.
[[nodiscard]] std::expected<http::Client, UpdateError> client_for(const Updater& updater) {
    http::ClientBuilder builder;
    builder.user_agent(std::string(UPDATER_USER_AGENT));
    if (updater.config.dangerous_accept_invalid_certs) builder.danger_accept_invalid_certs(true);
    if (updater.config.dangerous_accept_invalid_hostnames) builder.danger_accept_invalid_hostnames(true);
    if (updater.timeout) builder.timeout(*updater.timeout);
    if (updater.no_proxy) {
        builder.no_proxy();
    } else if (updater.proxy) {
        builder.proxy(*updater.proxy);  // an address the client cannot use fails build() below
    }
    if (updater.configure_client) builder = (*updater.configure_client)(std::move(builder));
    auto client = builder.build();
    if (!client) return std::unexpected(UpdateError(client.error()));
    return std::move(*client);
}

[[nodiscard]] bool is_update(const Updater& updater, const RemoteRelease& release) {
    // The comparator gets copies of the current version and of the release. Without one, a release
    // is an update only when its version is strictly greater.
    if (updater.version_comparator) {
        const semver::Version current = updater.current_version;
        const RemoteRelease copy = release;
        return (*updater.version_comparator)(current, copy);
    }
    return semver::compare(release.version, updater.current_version) == std::strong_ordering::greater;
}

// The entry for this platform: the override's key alone, or the two fallback keys in order.
[[nodiscard]] std::expected<ReleaseManifestPlatform, UpdateError> choose_platform(const Updater& updater,
                                                                                  const RemoteRelease& release) {
    if (updater.target) {
        const auto* entry = entry_for(release, *updater.target);
        if (entry == nullptr) return std::unexpected(UpdateError::platform_not_found(*updater.target));
        return *entry;
    }
    // With arch "x86_64" and a Deb bundle, the keys tried are "darwin-x86_64-deb" and then
    // "darwin-x86_64". Both keys appear in the error when neither is present.
    const std::string base = std::string(DEFAULT_TARGET) + "-" + updater.arch;
    const std::vector<std::string> keys = {base + "-" + std::string(installer_name(current_bundle_type())), base};
    for (const auto& key : keys) {
        if (const auto* entry = entry_for(release, key)) return *entry;
    }
    return std::unexpected(UpdateError::fallback_platforms_not_found(keys));
}

}  // namespace

BundleKind bundle_kind_from_marker(std::string_view marker) {
    // Only a marker of exactly 27 characters is inspected. A patch that shortens it with an
    // embedded zero falls back to App, as does any unknown suffix.
    if (marker.size() != MARKER_SIZE) return BundleKind::App;
    const std::string_view kind = marker.substr(MARKER_SIZE - 3);
    if (kind == "DEB") return BundleKind::Deb;
    if (kind == "RPM") return BundleKind::Rpm;
    if (kind == "APP") return BundleKind::AppImage;
    if (kind == "MSI") return BundleKind::Msi;
    if (kind == "NSS") return BundleKind::Nsis;
    return BundleKind::App;
}

BundleKind current_bundle_type() {
    std::string marker;
    // The bytes are copied one by one through the volatile array up to its first zero, so the
    // value patched into the binary is what gets read.
    for (std::size_t i = 0; i < sizeof BUNDLE_TYPE_MARKER && BUNDLE_TYPE_MARKER[i] != '\0'; ++i) {
        marker.push_back(BUNDLE_TYPE_MARKER[i]);
    }
    return bundle_kind_from_marker(marker);
}

std::string_view installer_name(BundleKind kind) {
    switch (kind) {
    case BundleKind::Deb: return "deb";
    case BundleKind::Rpm: return "rpm";
    case BundleKind::AppImage: return "appimage";
    case BundleKind::Msi: return "msi";
    case BundleKind::Nsis: return "nsis";
    case BundleKind::App: return "app";
    }
    return "app";
}

std::string percent_encode_version(std::string_view version) {
    // For example "1.0.0+build" becomes "1.0.0%2Bbuild". Bytes are taken as unsigned, so each
    // UTF-8 byte of 0x80 or above becomes its own %XX.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || byte == '+' || byte >= 0x7F) {
            encoded.push_back('%');
            encoded.push_back(HEX[byte >> 4]);
            encoded.push_back(HEX[byte & 0x0F]);
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

std::string fill_endpoint_placeholders(std::string text, std::string_view encoded_version, std::string_view target,
                                       std::string_view arch, std::string_view installer) {
    // The percent-encoded spellings are replaced before the braced ones, so an endpoint text
    // carrying either form gets filled. Target, arch and installer go in unencoded.
    const std::array<std::pair<std::string_view, std::string_view>, 8> replacements = {{
        {"%7B%7Bcurrent_version%7D%7D", encoded_version},
        {"%7B%7Btarget%7D%7D", target},
        {"%7B%7Barch%7D%7D", arch},
        {"%7B%7Bbundle_type%7D%7D", installer},
        {"{{current_version}}", encoded_version},
        {"{{target}}", target},
        {"{{arch}}", arch},
        {"{{bundle_type}}", installer},
    }};
    for (const auto& [placeholder, value] : replacements) replace_all(text, placeholder, value);
    return text;
}

std::expected<Json, UpdateError> parse_release_body(std::span<const std::uint8_t> body) {
    // Depth is checked on the raw bytes first, so a body nested 129 levels deep is refused before
    // any of it is built.
    if (nesting_depth(body, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        return std::unexpected(UpdateError::http_client("error decoding response body: nesting deeper than " +
                                                        std::to_string(MAX_JSON_DEPTH) + " levels"));
    }
    try {
        // Parsing goes by the bytes whatever the content type says, and a parser exception becomes
        // an HttpClient error instead of propagating.
        return Json::parse(body.begin(), body.end());
    } catch (const Json::exception& error) {
        // The parser quotes the bytes it stopped at, which need not be UTF-8.
        return std::unexpected(UpdateError::http_client("error decoding response body: " + lossy_utf8(error.what())));
    }
}

std::expected<semver::Version, UpdateError> parse_release_version(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    std::string_view text = value.get_ref<const std::string&>();
    while (text.starts_with('v')) text.remove_prefix(1);
    auto version = semver::parse(text);
    if (!version) return std::unexpected(UpdateError::json(version.error().message));
    return std::move(*version);
}

std::expected<RemoteRelease, UpdateError> read_remote_release(const Json& value) {
    // 1-2: the shape and the type of every field.
    const auto fields = fields_of(value);
    if (!fields) return std::unexpected(fields.error());
    // Each field's type is checked in this order before any value is interpreted, so the first bad
    // field decides the message.
    auto version = parse_release_version(*fields->version);
    if (!version) return std::unexpected(version.error());
    auto notes = optional_text(or_null(fields->notes));
    if (!notes) return std::unexpected(notes.error());
    auto pub_date = optional_text(or_null(fields->pub_date));
    if (!pub_date) return std::unexpected(pub_date.error());
    auto signature = optional_text(or_null(fields->signature));
    if (!signature) return std::unexpected(signature.error());
    auto address = optional_url(or_null(fields->url));
    if (!address) return std::unexpected(address.error());
    auto platforms = read_platforms(or_null(fields->platforms));
    if (!platforms) return std::unexpected(platforms.error());

    RemoteRelease release{std::move(*version), std::move(*notes), std::nullopt, {}};
    // 3: the date before the entry's fields.
    if (*pub_date) {
        // When pub_date is present it must be RFC 3339 text; null or absent leaves the date empty.
        auto date = rfc3339::parse(**pub_date);
        if (!date) return std::unexpected(UpdateError::json("invalid value for `pub_date`: " + date.error().message));
        release.date = *date;
    }
    // 4: per platform, or one entry for all.
    if (*platforms) {
        // A present platforms map wins, and the top-level url and signature are then ignored.
        // Otherwise both are required, with url checked first.
        release.data = std::move(**platforms);
    } else if (!*address) {
        return std::unexpected(UpdateError::json("the `url` field was not set on the updater response"));
    } else if (!*signature) {
        return std::unexpected(UpdateError::json("the `signature` field was not set on the updater response"));
    } else {
        release.data = ReleaseManifestPlatform{std::move(**address), std::move(**signature)};
    }
    return release;
}

std::expected<url::Url, UpdateError> release_download_url(const RemoteRelease& release, std::string_view platform) {
    const auto* entry = entry_for(release, platform);
    if (entry == nullptr) return std::unexpected(UpdateError::platform_not_found(std::string(platform)));
    return entry->url;
}

std::expected<std::string, UpdateError> release_signature(const RemoteRelease& release, std::string_view platform) {
    const auto* entry = entry_for(release, platform);
    if (entry == nullptr) return std::unexpected(UpdateError::platform_not_found(std::string(platform)));
    return entry->signature;
}

asio::awaitable<std::expected<std::optional<Update>, UpdateError>> check_release(Updater updater) {
    // Preparation: the header set of every request, the target.
    http::HeaderMap headers = updater.headers;
    // Headers are copied once for all endpoints, and an Accept header the caller set is kept.
    if (!headers.contains("Accept")) headers.insert("Accept", std::string(RELEASE_ACCEPT));
    const std::string target = updater.target.value_or(std::string(DEFAULT_TARGET));
    // The version is encoded once and shared by every endpoint's address.
    const std::string encoded_version = percent_encode_version(updater.current_version.to_string());
    const std::string_view installer = installer_name(current_bundle_type());

    std::optional<RemoteRelease> release;
    Json raw_json;
    std::optional<UpdateError> stored_error;

    for (const auto& endpoint : updater.endpoints) {
        // 1. The address, placeholders filled.
        auto address = url::Url::parse(
            fill_endpoint_placeholders(endpoint.href(), encoded_version, target, updater.arch, installer));
        // An address that does not parse after filling ends the whole check without trying later
        // endpoints. So do a client that fails to build and, below, an oversized or unreadable
        // body or one that is not JSON.
        if (!address) co_return std::unexpected(UpdateError::url_parse(address.error()));
        // 2. A client of its own.
        auto client = client_for(updater);
        if (!client) co_return std::unexpected(client.error());
        // 3-4. The request; a failed exchange is remembered and the next endpoint asked.
        auto response = co_await client->get(std::move(*address), headers);
        if (!response) {
            // A transport failure is only remembered; it becomes the check's result if no later
            // endpoint produces a release.
            stored_error = UpdateError(response.error());
            continue;
        }
        // 5-6. Other statuses are dropped unread; 204 means no update, whatever happened before.
        const auto status = response->status();
        // 204 returns no update at once, even when an earlier endpoint failed. A status outside
        // 2xx neither sets nor clears the remembered error.
        if (status == 204) co_return std::nullopt;
        if (status < 200 || status > 299) continue;
        // 7. The body must be JSON, and of a sane size.
        if (auto limited = response->limit_body(MAX_RELEASE_BYTES); !limited) {
            co_return std::unexpected(UpdateError(limited.error()));
        }
        auto body = co_await response->bytes();
        if (!body) co_return std::unexpected(UpdateError(body.error()));
        auto json = parse_release_body(*body);
        if (!json) co_return std::unexpected(json.error());
        // 8-10.
        raw_json = std::move(*json);
        auto read = read_remote_release(raw_json);
        if (!read) {
            stored_error = std::move(read.error());
            continue;
        }
        // A release clears any earlier endpoint's error, so an earlier failure does not hide a
        // later success.
        stored_error.reset();
        release = std::move(*read);
        break;
    }

    // A remembered failure wins. The no-valid-release error remains only when no endpoint produced
    // a release or an error, for example when all answered outside 2xx or there were none.
    if (stored_error) co_return std::unexpected(std::move(*stored_error));
    if (!release) co_return std::unexpected(UpdateError::no_valid_release());
    // Platform selection comes after the version test, so a release that is not newer never
    // reports a missing platform.
    if (!is_update(updater, *release)) co_return std::nullopt;
    auto entry = choose_platform(updater, *release);
    if (!entry) co_return std::unexpected(entry.error());

    // The Update carries the updater's original headers, not the copy with the added Accept, and
    // no timeout; a download may set its own.
    co_return Update{
        .current_version = updater.current_version.to_string(),
        .version = release->version.to_string(),
        .date = release->date,
        .body = release->notes,
        .raw_json = std::move(raw_json),
        .target = target,
        .download_url = std::move(entry->url),
        .signature = std::move(entry->signature),
        .headers = updater.headers,
        .timeout = std::nullopt,
        .proxy = updater.proxy,
        .no_proxy = updater.no_proxy,
        .configure_client = updater.configure_client,
        .extract_path = updater.extract_path,
        .config = updater.config,
        .run_on_main_thread = updater.run_on_main_thread,
    };
}

}  // namespace harlume::updates::engine
