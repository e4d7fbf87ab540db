// The release description reader, the endpoint placeholders and the bundle kind: pure functions, as tables.
#include <gtest/gtest.h>

#include <string>

#include "updates/engine/check.h"

namespace harlume::updates::engine {
namespace {

using json = nlohmann::ordered_json;
using Platforms = std::map<std::string, ReleaseManifestPlatform>;

TEST(ReleaseReader, ReadsBothFormsAndRefusesBadDescriptions) {
    const struct {
        const char* description;
        std::string outcome;  // the version read, or "error: " and the error's text (a prefix of it)
    } cases[] = {
        {R"({"version": "1.2.3", "url": "https://h/a.tar.gz", "signature": "s"})", "1.2.3"},
        {R"({"version": "vv1.2.3-rc.1+b.7", "url": "https://h/a", "signature": "s", "extra": [1]})",
         "1.2.3-rc.1+b.7"},
        {R"({"name": "1.2.3", "url": "https://h/a", "signature": "s"})", "1.2.3"},
        {R"({"version": "1.0.0", "platforms": {}, "notes": null, "pub_date": null})", "1.0.0"},
        {R"(["v2.0.0", "notes", "2024-05-01T12:30:00Z", null, "https://h/a", "s"])", "2.0.0"},
        {R"(["2.0.0", null, null, {"darwin-x86_64": ["https://h/a", "s"]}, null, null])", "2.0.0"},
        // RFC 3339 sets no limit on the second's fraction: the nanoseconds are kept, the rest dropped.
        {R"({"version": "1.2.3", "pub_date": "2024-05-01T12:30:00.1234567891234Z", "url": "https://h/a",
            "signature": "s"})",
         "1.2.3"},
        // Refused.
        {R"({"version": "V1.2.3", "url": "https://h/a", "signature": "s"})", "error: "},
        {R"({"version": "1.2", "url": "https://h/a", "signature": "s"})", "error: "},
        {R"({"version": 1, "url": "https://h/a", "signature": "s"})", "error: invalid type: number"},
        {R"({"version": "1.2.3", "name": "1.2.3", "url": "https://h/a", "signature": "s"})",
         "error: duplicate field `version`"},
        {R"({"url": "https://h/a", "signature": "s"})", "error: missing field `version`"},
        {R"({"version": "1.2.3", "notes": 5, "url": "https://h/a", "signature": "s"})", "error: invalid type: number"},
        {R"({"version": "1.2.3", "url": "no address", "signature": "s"})", "error: "},
        {R"({"version": "1.2.3", "url": "https://h/a", "signature": null})",
         "error: the `signature` field was not set on the updater response"},
        {R"({"version": "1.2.3", "signature": "s"})", "error: the `url` field was not set on the updater response"},
        {R"({"version": "1.2.3"})", "error: the `url` field was not set on the updater response"},
        // The date is checked before the entry's fields.
        {R"({"version": "1.2.3", "pub_date": "yesterday"})", "error: invalid value for `pub_date`: "},
        {R"({"version": "1.2.3", "platforms": []})", "error: invalid type: array"},
        {R"({"version": "1.2.3", "platforms": {"darwin-x86_64": {"url": "https://h/a"}}})",
         "error: missing field `signature`"},
        {R"({"version": "1.2.3", "platforms": {"darwin-x86_64": ["https://h/a"]}})", "error: invalid length 1"},
        {R"(["1.0.0", null, null, null, "https://h/a"])", "error: invalid length 5"},
        {R"(["1.0.0", null, null, null, "https://h/a", "s", 7])", "error: invalid length 7"},
        {R"("1.0.0")", "error: invalid type: string"},
        {R"(null)", "error: invalid type: null"},
    };
    // Every row is valid JSON, so json::parse does not throw and each outcome comes from
    // read_remote_release alone; rows show an object form keyed by `version` (or `name`) and a
    // six-element array form ordered version, notes, date, platforms, url, signature.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // A lowercase `v` prefix is dropped before the version is parsed (two of them in the
        // second row), while `V1.2.3` and the two-part `1.2` are refused.
        const auto release = read_remote_release(json::parse(c.description));
        // Error rows are told apart by their "error: " prefix; every refusal, whatever its cause,
        // must carry the Json kind.
        if (c.outcome.starts_with("error: ")) {
            ASSERT_FALSE(release);
            EXPECT_EQ(release.error().kind(), UpdateErrorKind::Json);
            // substr(7) drops the seven characters of "error: ", so "error: invalid length 7"
            // searches for "invalid length 7"; a bare "error: " leaves an empty needle, which find
            // matches at 0, so those rows check only that reading failed.
            EXPECT_TRUE(release.error().to_string().find(c.outcome.substr(7)) != std::string::npos)
                << release.error().to_string();
        } else {
            // On success the expected text is the version's to_string, so pre-release and build
            // parts such as `-rc.1+b.7` must come back unchanged.
            ASSERT_TRUE(release) << release.error().to_string();
            EXPECT_EQ(release->version.to_string(), c.outcome);
        }
    }
}

TEST(ReleaseReader, KeepsNotesDateAndEntries) {
    const auto single = read_remote_release(json::parse(
        R"({"version": "1.2.3", "notes": "  {\"de\": \"x\"} ", "pub_date": "2024-05-01T12:30:00.25+02:00",
            "url": "https://h/a.tar.gz", "signature": "c2ln"})"));
    ASSERT_TRUE(single) << single.error().to_string();
    // The notes are kept byte for byte, including the outer spaces; only the JSON string escapes
    // are decoded, and the object text inside is not parsed.
    EXPECT_EQ(single->notes, R"(  {"de": "x"} )");
    ASSERT_TRUE(single->date);
    // The hour stays the local 12 of `12:30+02:00` rather than being moved to UTC, and the offset
    // is stored as 2 × 3600 = 7200 seconds.
    EXPECT_EQ(single->date->hour, 12);
    EXPECT_EQ(single->date->offset_seconds, 7200);
    // The single entry serves every key.
    EXPECT_EQ(release_download_url(*single, "anything")->href(), "https://h/a.tar.gz");
    EXPECT_EQ(release_signature(*single, "darwin-x86_64"), "c2ln");

    // With "platforms", a top-level url and signature are ignored; keys match byte for byte.
    const auto split = read_remote_release(json::parse(
        R"({"version": "1.2.3", "url": "https://h/top", "signature": "top",
            "platforms": {"darwin-x86_64": {"url": "https://h/x", "signature": "sx", "size": 9}}})"));
    ASSERT_TRUE(split) << split.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Platforms>(split->data));
    EXPECT_EQ(release_download_url(*split, "darwin-x86_64")->href(), "https://h/x");
    // `Darwin-x86_64` differs from the stored key only in its first letter's case, and that alone
    // makes the lookup fail.
    const auto missing = release_signature(*split, "Darwin-x86_64");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), UpdateErrorKind::PlatformNotFound);
    EXPECT_EQ(missing.error().to_string(),
              "the platform `Darwin-x86_64` was not found in the response `platforms` object");
}

// The current version is `1.0.0+1`; each listed version changes exactly one part of it, and each
// must count as different, including build metadata alone (`+01`, `+1.x`) or its absence
// (`1.0.0`).
TEST(ReleaseVersion, DiffersInAnyPartButOnlyThere) {
    const auto release = [](const char* version) {
        // Notes and date are left empty and the platform map is empty, since only the version
        // takes part in these checks.
        return RemoteRelease{*semver::parse(version), {}, {}, Platforms{}};
    };
    const auto current = *semver::parse("1.0.0+1");
    EXPECT_FALSE(version_differs(current, release("1.0.0+1")));
    for (const char* other : {"0.9.0+1", "1.0.0", "1.0.0+01", "1.0.0-rc.1+1", "1.0.1+1", "1.0.0+1.x"}) {
        EXPECT_TRUE(version_differs(current, release(other))) << other;
    }
}

TEST(EndpointPlaceholders, FilledInOrderEncodedOrNot) {
    // Of `1.0.0-rc.1+b.5` only `+` is encoded, as `%2B`; letters, digits, `-` and `.` pass
    // through.
    EXPECT_EQ(percent_encode_version("1.0.0-rc.1+b.5"), "1.0.0-rc.1%2Bb.5");
    // The explicit length 8 keeps the byte string exact: control bytes 0x01 and 0x7f and the two
    // UTF-8 bytes c3 a9 become uppercase `%XX`, while space, `/` and `%` are left as they are.
    EXPECT_EQ(percent_encode_version(std::string("a\x01\x7f\xc3\xa9 /%", 8)), "a%01%7F%C3%A9 /%");

    // An endpoint may spell a placeholder literally or percent-encoded as `%7B%7Bname%7D%7D`; both
    // spellings are filled with the same values.
    const struct {
        const char* endpoint;
        const char* target;
        const char* filled;
    } cases[] = {
        {"https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bbundle_type%7D%7D?v={{current_version}}&t={{target}}",
         "darwin", "https://h/darwin/x86_64/app?v=1.0.0%2Bb&t=darwin"},
        {"https://h/{{target}}/%7B%7Bcurrent_version%7D%7D", "darwin", "https://h/darwin/1.0.0%2Bb"},
        // A target that names a later placeholder gets it filled too.
        {"https://h/{{target}}", "{{arch}}-{{bundle_type}}", "https://h/x86_64-app"},
        {"https://h/%7B%7Btarget%7D%7D", "{{current_version}}", "https://h/1.0.0%2Bb"},
    };
    // Every row gets the version already encoded (`1.0.0+b` becomes `1.0.0%2Bb`), `x86_64` as the
    // architecture and `app` for the bundle type; in the last row `{{target}}` is filled first, so
    // the `{{current_version}}` it brings is filled afterwards, giving `1.0.0%2Bb`.
    for (const auto& c : cases) {
        EXPECT_EQ(fill_endpoint_placeholders(c.endpoint, percent_encode_version("1.0.0+b"), c.target, "x86_64",
                                             installer_name(BundleKind::App)),
                  c.filled);
    }
}

// Only an exact 27-byte uppercase marker whose last three characters are a known code maps to an
// installer: `NSS` gives `nsis` and `APP` gives `appimage`. A lowercase code, an extra underscore
// that makes 28 bytes, an unknown code or a bare `DEB` all fall back to `app`.
TEST(BundleKind, TheMarkersLastThreeCharactersAtTwentySevenBytes) {
    const struct {
        std::string marker;
        const char* installer;
    } cases[] = {
        {"HARLUME_BUNDLE_TYPE_VAR_DEB", "deb"},      {"HARLUME_BUNDLE_TYPE_VAR_RPM", "rpm"},
        {"HARLUME_BUNDLE_TYPE_VAR_APP", "appimage"}, {"HARLUME_BUNDLE_TYPE_VAR_MSI", "msi"},
        {"HARLUME_BUNDLE_TYPE_VAR_NSS", "nsis"},     {"HARLUME_BUNDLE_TYPE_VAR_UNK", "app"},
        {"HARLUME_BUNDLE_TYPE_VAR_deb", "app"},      {"HARLUME_BUNDLE_TYPE_VAR__DEB", "app"},
        {"DEB", "app"},
    };
    for (const auto& c : cases) EXPECT_EQ(installer_name(bundle_kind_from_marker(c.marker)), c.installer) << c.marker;
    EXPECT_EQ(current_bundle_type(), BundleKind::App);
}

TEST(ReleaseBody, AnythingButJsonIsAClientError) {
    const auto parse = [](const std::string& text) {
        return parse_release_body({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    // The brackets in this row sit inside a string, so they add no nesting and the body is
    // accepted.
    EXPECT_TRUE(parse(R"({"version": "1.0.0", "a": [[[["]]]]"]]]]})"));
    // Refused bodies: HTML, an empty body, a million unclosed `[`, 200 nested arrays that are
    // balanced but still refused, so nesting depth is bounded, and a string holding the invalid
    // UTF-8 byte 0xff.
    for (const std::string& bad : {std::string("<html></html>"), std::string(""), std::string(1'000'000, '['),
                                  std::string(200, '[') + std::string(200, ']'),
                                  std::string("{\"version\": \"1.0.0\xff\"}")}) {
        const auto parsed = parse(bad);
        ASSERT_FALSE(parsed) << bad.substr(0, 40);
        // A body that cannot be read is reported with the HttpClient kind, not the Json kind that
        // read_remote_release uses.
        EXPECT_EQ(parsed.error().kind(), UpdateErrorKind::HttpClient);
        // The text reaches pages as a JSON string: it must be UTF-8 whatever the body was.
        EXPECT_NO_THROW((void)nlohmann::json(parsed.error().to_string()).dump());
    }
}

}  // namespace
}  // namespace harlume::updates::engine
