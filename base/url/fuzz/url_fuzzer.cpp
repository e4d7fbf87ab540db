// libFuzzer harness for the URL parser: any bytes must parse or fail cleanly, and a parsed URL's href must parse
// back to the same href. Aborts on a violation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace {

[[noreturn]] void violation(const char* what, std::string_view input, const std::string& href,
                            const std::string& again) {
    std::fprintf(stderr, "url_fuzzer: %s\n  input: %.*s\n  href:  %s\n  again: %s\n", what,
                 static_cast<int>(input.size()), input.data(), href.c_str(), again.c_str());
    std::abort();
}

void check_round_trip(std::string_view input, const url::Url* base) {
    auto parsed = url::Url::parse(input, base);
    if (!parsed) return;
    const std::string href = parsed->href();
    auto reparsed = url::Url::parse(href);
    if (!reparsed) violation("href does not parse", input, href, reparsed.error().message);
    const std::string again = reparsed->href();
    if (again != href) violation("href is not stable", input, href, again);
    (void)parsed->origin();
}

// Setters must not crash whatever the value; their results are not held to the round trip.
void exercise_setters(std::string_view input) {
    static const auto start = url::Url::parse("https://user:pw@app.harlume.com:8443/a/b?q=1#f");
    if (!start) std::abort();
    url::Url u = *start;
    u.set_protocol(input);
    u.set_username(input);
    u.set_password(input);
    u.set_host(input);
    u.set_hostname(input);
    u.set_port(input);
    u.set_pathname(input);
    u.set_search(input);
    u.set_hash(input);
    (void)u.href();
    (void)url::parse_host(input, false);
    (void)url::parse_host(input, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const auto base = url::Url::parse("https://user:pw@app.harlume.com:8443/dashboard/inbox?tab=unread#top");
    static const auto file_base = url::Url::parse("file:///C:/Users/me/harlume/index.html");
    if (!base || !file_base) std::abort();
    check_round_trip(input, nullptr);
    check_round_trip(input, &*base);
    check_round_trip(input, &*file_base);
    exercise_setters(input);
    return 0;
}
