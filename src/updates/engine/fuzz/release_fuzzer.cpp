// libFuzzer harness for the release description reader: any response body must read or fail with an error value,
// and a release read must answer its platform lookups and write its version so that it reads back the same.
// Aborts on a violation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "updates/engine/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace harlume::updates::engine;
    const auto json = parse_release_body(std::span(data, size));
    if (!json) {
        if (json.error().kind() != UpdateErrorKind::HttpClient) std::abort();
        return 0;
    }
    const auto release = read_remote_release(*json);
    if (!release) {
        if (release.error().kind() != UpdateErrorKind::Json) std::abort();
        return 0;
    }
    const auto again = semver::parse(release->version.to_string());
    if (!again || *again != release->version) {
        std::fprintf(stderr, "release_fuzzer: version %s does not read back\n", release->version.to_string().c_str());
        std::abort();
    }
    for (const char* key : {"darwin-x86_64-app", "darwin-x86_64", ""}) {
        const auto address = release_download_url(*release, key);
        const auto signature = release_signature(*release, key);
        if (address.has_value() != signature.has_value()) std::abort();
    }
    return 0;
}
