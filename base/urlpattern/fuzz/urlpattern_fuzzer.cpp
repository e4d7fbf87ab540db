// libFuzzer harness for URL patterns: any bytes compile as a constructor string or fail with a message, and a
// compiled pattern answers test() and exec() alike for a few URLs. Aborts on a violation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/url/url.h"
#include "base/urlpattern/urlpattern.h"

namespace {

[[noreturn]] void violation(const char* what, std::string_view input, std::string_view url) {
    std::fprintf(stderr, "urlpattern_fuzzer: %s\n  pattern: %.*s\n  url: %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(url.size()), url.data());
    std::abort();
}

void check(const urlpattern::UrlPattern& pattern, std::string_view input, std::string_view url_text) {
    const auto parsed = url::Url::parse(url_text);
    if (!parsed) return;
    const bool tested = pattern.test(*parsed);
    const auto executed = pattern.exec(*parsed);
    if (!executed) {
        if (tested) violation("exec() failed where test() matched", input, url_text);
        return;
    }
    if (tested != executed->has_value()) violation("test() and exec() disagree", input, url_text);
    const auto by_string = pattern.test(url_text);
    if (by_string && *by_string != tested) violation("string and parsed URL disagree", input, url_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto init = urlpattern::parse_constructor_string(input); !init && init.error().message.empty()) {
        violation("error without a message", input, "");
    }
    auto pattern = urlpattern::UrlPattern::create(input, "https://example.com/base/");
    if (!pattern) {
        if (pattern.error().message.empty()) violation("error without a message", input, "");
        return 0;
    }
    static constexpr std::string_view kUrls[] = {
        "https://example.com/",
        "https://user:pass@sub.example.com:8080/a/b/c?q=1&r=%20#frag",
        "http://[::1]:80/x",
        "data:text/plain,hello?x#y",
        "file:///C:/dir/file.txt",
        "foo://host/path",
    };
    for (const std::string_view u : kUrls) check(*pattern, input, u);
    check(*pattern, input, input);
    return 0;
}
