// The release check against real HTTPS servers on 127.0.0.1 (harlume.com and a second host, certificates from a
// test CA trusted inside the test's private namespaces), through a real CONNECT proxy, and with servers that
// misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "net.h"
#include "peak_memory.h"
#include "updates/engine/check.h"

namespace harlume::updates::engine {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using CheckResult = std::expected<std::optional<Update>, UpdateError>;
using Ending = testnet::Connection::Ending;

constexpr const char* RELEASE = R"({"version": "1.0.1", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00Z",
    "url": "https://harlume.com/a.tar.gz", "signature": "c2ln", "extra": {"kept": true}})";

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        result.emplace(std::move(value));
    });
    io.run();
    return std::move(*result);
}

CheckResult check(const Updater& updater) { return run(check_release(updater)); }

// Runs a check until `limit` passes; true when the check was abandoned then.
asio::awaitable<bool> abandoned_after(Updater updater, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    const auto winner = co_await (check_release(std::move(updater)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
}

// One CA, names on 127.0.0.1, and an HTTPS server for the whole suite; each test sets its own routes.
class ReleaseCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testnet::isolated()) return;
        auto site = testnet::Site::start({"harlume.com", "second.harlume.com"});
        ASSERT_TRUE(site) << site.error();
        site_ = new testnet::Site(std::move(*site));
        server_ = &site_->server;
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        ASSERT_NE(server_, nullptr);
        seen_ = server_->connections().size();
    }

    // An updater as the builder makes one, for the running version `current` and these endpoint addresses.
    static Updater updater(std::vector<std::string> endpoints, const char* current = "1.0.0") {
        Updater made;
        for (const auto& endpoint : endpoints) made.endpoints.push_back(*url::Url::parse(endpoint));
        made.current_version = *semver::parse(current);
        made.arch = "x86_64";
        made.extract_path = "/Applications/Harlume.app";
        made.config.pubkey = "key";
        made.config.endpoints = made.endpoints;
        return made;
    }
    static std::string at(const std::string& path, const std::string& host = "harlume.com") {
        return server_->base_url(host) + path;
    }
    // The requests of this test alone.
    [[nodiscard]] std::vector<testnet::Request> requests() const {
        auto all = server_->requests();
        std::vector<testnet::Request> mine;
        for (auto& request : all) {
            if (static_cast<std::size_t>(request.connection) > seen_) mine.push_back(std::move(request));
        }
        return mine;
    }

    static inline testnet::Site* site_ = nullptr;
    static inline testnet::Server* server_ = nullptr;
    std::size_t seen_ = 0;
};

constexpr const char* REFUSED = "https://127.0.0.1:1/latest.json";

TEST_F(ReleaseCheck, EndpointsOneAfterAnother) {
    server_->set_routes({{.path = "/204", .status = 204},
                         {.path = "/404", .status = 404, .body = "not here"},
                         {.path = "/500", .status = 500},
                         {.path = "/html", .headers = {{"Content-Type", "application/json"}},
                          .body = "<html><body>Maintenance</body></html>"},
                         {.path = "/no-version", .body = R"({"url": "https://h/a", "signature": "s"})"},
                         {.path = "/valid", .body = RELEASE}});

    // Refused, then 204: no update, the stored error dropped.
    auto result = check(updater({REFUSED, at("/204")}));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(*result);
    // Refused, then 404: the first endpoint's error.
    result = check(updater({REFUSED, at("/404")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
    // 404, then 500: no valid release.
    result = check(updater({at("/404"), at("/500")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Could not fetch a valid release JSON from the remote");
    // HTML first: fails at once, the second endpoint is never asked.
    seen_ = server_->connections().size();
    result = check(updater({at("/html"), at("/valid")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].target, "/html");
    // An invalid description, then a valid one: the second is taken and no error remains.
    result = check(updater({at("/no-version"), at("/valid", "second.harlume.com")}));
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->version, "1.0.1");
    // The description's error stays when no later endpoint has a release.
    result = check(updater({at("/no-version"), at("/404")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "missing field `version`");
}

TEST_F(ReleaseCheck, TheUpdateRecord) {
    server_->set_routes({{.path = "/valid", .body = RELEASE}});
    auto made = updater({at("/valid")});
    made.headers = {{"X-Channel", "stable"}};
    made.timeout = 30s;
    made.no_proxy = true;
    made.proxy = *url::Url::parse("http://127.0.0.1:1");
    made.run_on_main_thread = std::make_shared<const RunOnMainThread::element_type>(
        [](std::function<void()>) -> quarn::Result<> { return {}; });

    const auto result = check(made);
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(*result);
    const Update& update = **result;
    EXPECT_EQ(update.current_version, "1.0.0");
    EXPECT_EQ(update.version, "1.0.1");
    ASSERT_TRUE(update.date);
    EXPECT_EQ(update.date->year, 2024);
    EXPECT_EQ(update.body, "Fixes");
    // As received: the keys in the order sent, the one the engine does not read included.
    EXPECT_EQ(update.raw_json.dump(),
              R"({"version":"1.0.1","notes":"Fixes","pub_date":"2024-05-01T12:30:00Z",)"
              R"("url":"https://harlume.com/a.tar.gz","signature":"c2ln","extra":{"kept":true}})");
    EXPECT_EQ(update.target, "darwin");
    EXPECT_EQ(update.download_url.href(), "https://harlume.com/a.tar.gz");
    EXPECT_EQ(update.signature, "c2ln");
    EXPECT_EQ(update.headers, made.headers);  // without the Accept the check added
    EXPECT_FALSE(update.timeout);
    EXPECT_EQ(update.proxy, made.proxy);
    EXPECT_TRUE(update.no_proxy);
    EXPECT_EQ(update.extract_path, made.extract_path);
    EXPECT_EQ(update.config, made.config);
    EXPECT_EQ(update.run_on_main_thread, made.run_on_main_thread);

    // What the server received.
    const auto received = requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].headers_named("User-Agent"), std::vector<std::string>{"quarn-plugin-updater/2.14.1"});
    EXPECT_EQ(received[0].headers_named("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(received[0].header("X-Channel"), "stable");
}

TEST_F(ReleaseCheck, DecisionAndPlatformEntry) {
    const auto release = [](const char* version, const std::string& rest) {
        return std::string(R"({"version": ")") + version + "\", " + rest + "}";
    };
    const std::string single = R"("url": "https://h/single", "signature": "s")";
    const std::string both = R"("platforms": {"darwin-x86_64-app": {"url": "https://h/app", "signature": "a"},
                                             "darwin-x86_64": {"url": "https://h/plain", "signature": "p"}})";
    const std::string plain = R"("platforms": {"darwin-x86_64": {"url": "https://h/plain", "signature": "p"}})";
    const std::string other = R"("url": "https://h/top", "signature": "t",
                                 "platforms": {"darwin-aarch64": {"url": "https://h/arm", "signature": "r"}})";
    const std::string custom = R"("platforms": {"x86_64-custom": {"url": "https://h/custom", "signature": "c"}})";
    const struct {
        const char* name;
        std::string description;
        const char* current;
        std::optional<std::string> target;
        bool differs;     // version_differs as the comparator
        std::string outcome;  // the download address, "none", or the error's text
    } cases[] = {
        {"newer, single form", release("1.0.1", single), "1.0.0", {}, false, "https://h/single"},
        {"both keys: the installer's first", release("1.0.1", both), "1.0.0", {}, false, "https://h/app"},
        {"the second key", release("1.0.1", plain), "1.0.0", {}, false, "https://h/plain"},
        {"another arch only, top-level url ignored", release("1.0.1", other), "1.0.0", {}, false,
         "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the response "
         "`platforms` object"},
        {"equal", release("1.0.0", single), "1.0.0", {}, false, "none"},
        {"older", release("0.9.9", single), "1.0.0", {}, false, "none"},
        {"older, versions that differ", release("0.9.9", single), "1.0.0", {}, true, "https://h/single"},
        {"equal, versions that differ", release("1.0.0", single), "1.0.0", {}, true, "none"},
        {"build metadata counts", release("1.0.0+2", single), "1.0.0+1", {}, false, "https://h/single"},
        {"leading zeros rank higher", release("1.0.0+01", single), "1.0.0+1", {}, false, "https://h/single"},
        {"pre-release below release", release("1.0.0-rc.1", single), "1.0.0", {}, false, "none"},
        {"override: its key alone", release("1.0.1", custom), "1.0.0", "x86_64-custom", false, "https://h/custom"},
        {"override without entry", release("1.0.1", both), "1.0.0", "custom", false,
         "the platform `custom` was not found in the response `platforms` object"},
        {"not an update needs no entry", release("1.0.0", other), "1.0.0", {}, false, "none"},
        {"bad date", release("1.0.1", R"("pub_date": "2024-02-30", )" + single), "1.0.0", {}, false,
         "invalid value for `pub_date`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_routes({{.path = "/r", .body = c.description}});
        auto made = updater({at("/r")}, c.current);
        made.target = c.target;
        if (c.differs) made.version_comparator = std::make_shared<const VersionComparator>(&version_differs);
        const auto result = check(made);
        if (!result) {
            EXPECT_TRUE(result.error().to_string().starts_with(c.outcome)) << result.error().to_string();
        } else if (!*result) {
            EXPECT_EQ(c.outcome, "none");
        } else {
            EXPECT_EQ((*result)->download_url.href(), c.outcome);
            EXPECT_EQ((*result)->target, c.target.value_or("darwin"));
        }
    }
}

TEST_F(ReleaseCheck, AddressesAndHeadersAsSent) {
    server_->set_routes({{.path = "/", .prefix = true, .status = 204}});
    const std::string base = server_->base_url("harlume.com");
    const std::string credentials = "https://us%20er:p%40ss@harlume.com:" + std::to_string(server_->port());

    ASSERT_TRUE(check(updater({base + "/%7B%7Btarget%7D%7D/{{bundle_type}}?v={{current_version}}&a={{arch}}"},
                              "1.0.0-rc.1+build.5")));
    auto overridden = updater({base + "/{{target}}"});
    overridden.target = "{{arch}}-{{bundle_type}}";
    ASSERT_TRUE(check(overridden));
    auto accept = updater({credentials + "/accept"});
    accept.headers = {{"accept", "application/vnd.harlume+json"}, {"X-Two", "a"}, {"X-Two", "b"}};
    ASSERT_TRUE(check(accept));
    ASSERT_TRUE(check(updater({"https://user@harlume.com:" + std::to_string(server_->port()) + "/user"})));

    const auto received = requests();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].target, "/darwin/app?v=1.0.0-rc.1%2Bbuild.5&a=x86_64");
    EXPECT_EQ(received[1].target, "/x86_64-app");
    EXPECT_EQ(received[2].headers_named("Accept"), std::vector<std::string>{"application/vnd.harlume+json"});
    EXPECT_EQ(received[2].headers_named("X-Two"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(received[2].header("Authorization"), "Basic dXMgZXI6cEBzcw==");  // "us er:p@ss"
    EXPECT_EQ(received[2].target, "/accept");
    EXPECT_EQ(received[3].header("Authorization"), "Basic dXNlcjo=");  // "user:"
}

TEST_F(ReleaseCheck, ProxyTimeoutAndClientSettings) {
    server_->set_routes({{.path = "/valid", .body = RELEASE}, {.path = "/slow", .body = RELEASE, .delay = 5s}});
    auto proxy = testnet::Proxy::start();
    ASSERT_TRUE(proxy) << proxy.error();

    // Through a real proxy.
    auto proxied = updater({at("/valid")});
    proxied.proxy = *url::Url::parse(proxy->url());
    auto result = check(proxied);
    ASSERT_TRUE(result && *result) << (result ? "no update" : result.error().to_string());
    EXPECT_EQ(proxy->tunnels(), std::vector<std::string>{"harlume.com:" + std::to_string(server_->port())});
    // no_proxy: a configured proxy (one that would refuse) is not used.
    auto direct = updater({at("/valid")});
    direct.proxy = *url::Url::parse("http://127.0.0.1:1");
    direct.no_proxy = true;
    result = check(direct);
    EXPECT_TRUE(result && *result) << (result ? "no update" : result.error().to_string());
    // A proxy address the client cannot use ends the check before any request.
    auto unusable = updater({at("/valid")});
    unusable.proxy = *url::Url::parse("ftp://127.0.0.1:21");
    result = check(unusable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
    // The timeout limits the exchange.
    auto limited = updater({at("/slow")});
    limited.timeout = 300ms;
    result = check(limited);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
    // The client hook has the last word: here it trusts nothing, so the exchange fails.
    auto hooked = updater({at("/valid")});
    hooked.configure_client = std::make_shared<const ConfigureClient::element_type>(
        [](http::ClientBuilder builder) { return std::move(builder.ca_file("/dev/null")); });
    result = check(hooked);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
    // An endpoint the check cannot make an address of fails at once.
    seen_ = server_->connections().size();
    auto bad = updater({"https://{{target}}.harlume.com/", at("/valid")});
    bad.target = "a b";
    result = check(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::UrlParse);
    EXPECT_TRUE(requests().empty());
}

TEST_F(ReleaseCheck, AbandonedMidAnswerTheConnectionEnds) {
    server_->set_routes({{.path = "/slow",
                          .body = std::string(R"({"version": "1.0.1", "padding": ")") + std::string(4000, ' ') +
                                  R"(", "url": "https://h/a", "signature": "s"})",
                          .chunk_size = 100,
                          .chunk_delay = 100ms}});
    EXPECT_TRUE(run(abandoned_after(updater({at("/slow")}), 500ms)));
    EXPECT_TRUE(server_->wait_until([&](const auto& all) {
        return all.size() > seen_ && all.back().ending == Ending::ClientClosed;
    })) << "the server did not see the connection end";
    EXPECT_LT(server_->connections().back().body_bytes_sent, 4000u);
}

TEST_F(ReleaseCheck, HostileAnswersGiveErrors) {
    server_->set_routes({{.path = "/endless", .endless_headers = true},
                         {.path = "/deep", .body = std::string(1'000'000, '[')},
                         {.path = "/bytes", .body = "{\"version\": \"1.0.1\xff\", \"url\": \"https://h/\xc3\"}"},
                         {.path = "/cut", .body = RELEASE, .cut_after = 10},
                         {.path = "/length", .headers = {{"Content-Length", "12a"}}, .body = RELEASE}});
    for (const char* path : {"/endless", "/deep", "/bytes", "/cut", "/length"}) {
        SCOPED_TRACE(path);
        const auto result = check(updater({at(path)}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient) << result.error().to_string();
    }
}

// A release description is read up to 16 MiB: an announced length above that fails before the body is read, an
// endless body as soon as it passes it, so the check's memory stays bounded. A silent endpoint fails after the
// client's stall limit (shortened here through the client hook).
TEST_F(ReleaseCheck, StalledOrOversizedAnswersFailAsClientErrors) {
    server_->set_routes({{.path = "/endless", .endless = true},
                         {.path = "/endless-chunked", .chunked = true, .endless = true},
                         {.path = "/announced", .headers = {{"Content-Length", "16777217"}}, .endless = true},
                         {.path = "/silent", .hang = true}});
    harlume::testing::reset_peak_memory();
    const auto before = harlume::testing::peak_memory();
    for (const char* path : {"/endless", "/endless-chunked", "/announced"}) {
        SCOPED_TRACE(path);
        const auto result = check(updater({at(path)}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
        EXPECT_EQ(result.error().to_string(), "the response body is larger than 16777216 bytes");
    }
    if (harlume::testing::PEAK_MEMORY_MEANINGFUL) {
        EXPECT_LT(harlume::testing::peak_memory(), before + 96 * 1024 * 1024);
    }

    auto silent = updater({at("/silent")});
    silent.configure_client = std::make_shared<const ConfigureClient::element_type>(
        [](http::ClientBuilder builder) { return std::move(builder.stall_limit(1024, 1s)); });
    const auto result = check(silent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_TRUE(result.error().to_string().starts_with("the transfer stalled")) << result.error().to_string();
}

}  // namespace
}  // namespace harlume::updates::engine
