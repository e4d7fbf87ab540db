// Cost of one access decision with the program's own grants.
#include <benchmark/benchmark.h>

#include "config/acl.h"

namespace {

const harlume::config::AclHosts HOSTS{"app.harlume.com", "harlume.com"};

// Builds the authority and the caller origin once, outside the timed loop, so each iteration times
// only the find_grants call.
void find_grants_case(benchmark::State& state, const char* window, const char* page, bool admitted) {
    const quarn::AccessAuthority authority = harlume::config::build_access_authority(HOSTS);
    const quarn::CallerOrigin origin = *url::Url::parse(page);
    for (auto _ : state) {
        auto grants = authority.find_grants("desktop_notify", window, window, origin);
        // Keeps the grants alive as an observed value, so the optimizer cannot drop the call being
        // measured.
        benchmark::DoNotOptimize(grants);
    }
    // Checked after timing, so the check adds no cost to the figures; a wrong decision marks the
    // run as failed rather than reporting its time.
    if (authority.find_grants("desktop_notify", window, window, origin).has_value() != admitted) {
        state.SkipWithError("unexpected access decision");
    }
}

void BM_FindGrantsAdmitted(benchmark::State& state) {
    find_grants_case(state, "main", "https://app.harlume.com/dashboard/inbox", true);
}
// Same window and page but over http, which must be refused.
void BM_FindGrantsRefusedHttp(benchmark::State& state) {
    find_grants_case(state, "main", "http://app.harlume.com/dashboard/inbox", false);
}
// Same https page in a window other than "main", which must also be refused.
void BM_FindGrantsRefusedPopup(benchmark::State& state) {
    find_grants_case(state, "popup-1", "https://app.harlume.com/dashboard/inbox", false);
}

BENCHMARK(BM_FindGrantsAdmitted);
BENCHMARK(BM_FindGrantsRefusedHttp);
BENCHMARK(BM_FindGrantsRefusedPopup);

}  // namespace
