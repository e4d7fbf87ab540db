// The client against real servers on 127.0.0.1 (the test network harness): what the server receives, what the
// caller gets back, the settings, and what happens to the connection when the caller goes away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/runtime/runtime.h"
#include "net.h"
#include "peak_memory.h"

namespace {

using namespace std::chrono_literals;
using Ending = testnet::Connection::Ending;

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        auto ca = testnet::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        ca_.emplace(std::move(*ca));
        auto certificate = ca_->issue({"updates.test"});
        ASSERT_TRUE(certificate) << certificate.error();
        certificate_ = *certificate;
        ASSERT_TRUE(ca_->trust());
        auto hosts = testnet::map_hosts({"updates.test", "wrong.test"});
        ASSERT_TRUE(hosts) << hosts.error();
        hosts_.emplace(std::move(*hosts));
    }

    testnet::Server serve(std::vector<testnet::Route> routes, bool tls = true) {
        std::optional<testnet::Certificate> certificate;
        if (tls) certificate = certificate_;
        auto server = testnet::Server::start({.certificate = certificate, .routes = std::move(routes)});
        if (!server) throw std::runtime_error(server.error());
        return std::move(*server);
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
    }

    static http::Client client(http::ClientBuilder builder = {}) { return builder.build().value(); }

    // GET and the whole body, or the first error.
    static asio::awaitable<std::expected<std::pair<http::Response, std::string>, http::Error>> fetch(
        http::Client client, std::string address, http::HeaderMap headers = {}) {
        auto response = co_await client.get(address, std::move(headers));
        if (!response) co_return std::unexpected(response.error());
        auto body = co_await response->bytes();
        if (!body) co_return std::unexpected(body.error());
        co_return std::pair{std::move(*response), std::string(body->begin(), body->end())};
    }

    // The body's chunks as they come, then "<end>" or "<error>"; nothing when no response arrives.
    static asio::awaitable<std::vector<std::string>> chunks_of(http::Client client, std::string address) {
        std::vector<std::string> pieces;
        auto response = co_await client.get(address);
        if (!response) co_return pieces;
        while (true) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) {
                pieces.emplace_back(chunk ? "<end>" : "<error>");
                co_return pieces;
            }
            pieces.emplace_back((*chunk)->begin(), (*chunk)->end());
        }
    }

    std::optional<testnet::TestCa> ca_;
    testnet::Certificate certificate_;
    std::optional<testnet::HostsFile> hosts_;
    runtime::Runtime runtime_;
};

TEST_F(Client, TheServerReceivesTheHeadersAndTheCredentialsAsBasicAuthorization) {
    struct Case {
        std::string userinfo;
        http::HeaderMap extra;
        std::vector<std::string> authorization;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"us%40er:p%3Ass@", {}, {"Basic dXNAZXI6cDpzcw=="}},  // "us@er:p:ss"
        {"user@", {}, {"Basic dXNlcjo="}},                   // "user:"
        {"user:secret@", {{"Authorization", "Bearer t"}}, {"Bearer t"}},
    };
    auto server = serve({{.path = "/r", .body = "ok"}});
    auto port = std::to_string(server.port());
    for (const auto& c : cases) {
        http::HeaderMap headers{{"Accept", "application/json"}, {"X-Tag", "1"}, {"x-tag", "2"}, {"X-Empty", ""}};
        for (const auto& [name, value] : c.extra) headers.insert(name, value);
        auto got = run(fetch(client(std::move(http::ClientBuilder().user_agent("harlume-test/1"))),
                             "https://" + c.userinfo + "updates.test:" + port + "/r?v=1.0.0%2Bbuild#frag", headers));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->first.status(), 200);
        EXPECT_EQ(got->second, "ok");

        auto request = server.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/r?v=1.0.0%2Bbuild");
        EXPECT_EQ(request.header("User-Agent"), "harlume-test/1");
        EXPECT_EQ(request.headers_named("Accept"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(request.headers_named("X-Tag"), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(request.header("X-Empty"), "");
        EXPECT_EQ(request.headers_named("Authorization"), c.authorization) << c.userinfo;
    }
}

TEST_F(Client, HeaderValuesThatWouldSplitTheRequestAreRefusedBeforeSending) {
    auto server = serve({{.path = "/r"}});
    auto got = run(fetch(client(), server.base_url("updates.test") + "/r", {{"X-A", "1\r\nX-Injected: 1"}}));
    ASSERT_FALSE(got);
    got = run(fetch(client(), server.base_url("updates.test") + "/r", {{"Bad Name", "1"}}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Client, StatusWithoutReasonRepeatedHeadersAndTheBodyInChunks) {
    const std::string body = "0123456789abcdefghij";
    auto server = serve({
        {.path = "/599", .status = 599, .no_reason = true, .headers = {{"Set-Thing", "a"}, {"set-thing", "b"}},
         .body = "x"},
        {.path = "/chunks", .body = body, .chunked = true, .chunk_size = 5, .chunk_delay = 20ms},
        {.path = "/204", .status = 204, .length = false},
    });
    auto base = server.base_url("updates.test");

    auto odd = run(fetch(client(), base + "/599"));
    ASSERT_TRUE(odd) << odd.error().text();
    EXPECT_EQ(odd->first.status(), 599);
    EXPECT_EQ(odd->first.headers().get_all("SET-THING"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(odd->second, "x");

    auto chunks = run(chunks_of(client(), base + "/chunks"));
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.back(), "<end>");
    chunks.pop_back();
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, body);

    auto empty = run(fetch(client(), base + "/204"));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->first.status(), 204);
    EXPECT_EQ(empty->second, "");
}

TEST_F(Client, BadAnswersAreErrorValues) {
    struct Case {
        testnet::Route route;
        bool head_arrives;
    };
    const Case cases[] = {
        {{.path = "/endless", .endless_headers = true}, false},
        {{.path = "/garbage", .raw = "SSH-2.0-OpenSSH\r\n\r\n"}, false},
        {{.path = "/silent", .raw = ""}, false},
        {{.path = "/cut", .body = std::string(100000, 'b'), .chunk_size = 1000, .cut_after = 30000}, true},
        {{.path = "/cut-chunked", .body = std::string(1000, 'c'), .chunked = true, .chunk_size = 100,
          .cut_after = 450},
         true},
    };
    std::vector<testnet::Route> routes;
    for (const auto& c : cases) routes.push_back(c.route);
    auto server = serve(routes);
    for (const auto& c : cases) {
        auto pieces = run(chunks_of(client(), server.base_url("updates.test") + c.route.path));
        EXPECT_EQ(!pieces.empty(), c.head_arrives) << c.route.path;
        if (!pieces.empty()) {
            EXPECT_EQ(pieces.back(), "<error>") << c.route.path;
        }
    }
}

// The time limit ends the exchange wherever it is: before the answer, or in a body that stops half-way. For the
// second the head has to arrive within the limit, which on a busy machine can take a while: the limit is doubled
// until it does (the server waits far longer than any of them).
TEST_F(Client, TheTimeoutCoversTheWholeExchange) {
    auto server = serve({
        {.path = "/late", .body = "late", .delay = 10min},
        {.path = "/slow-body", .body = "abcd", .chunk_size = 2, .chunk_delay = 10min},
    });
    const auto base = server.base_url("updates.test");
    auto late = run(fetch(client(std::move(http::ClientBuilder().timeout(2s))), base + "/late"));
    ASSERT_FALSE(late);
    EXPECT_FALSE(late.error().text().starts_with("the transfer stalled")) << late.error().text();

    std::vector<std::string> slow;
    for (auto limit = 2s; slow.empty() && limit <= 64s; limit *= 2) {
        slow = run(chunks_of(client(std::move(http::ClientBuilder().timeout(limit))), base + "/slow-body"));
    }
    EXPECT_EQ(slow, (std::vector<std::string>{"ab", "<error>"}));
}

TEST_F(Client, TlsChecksAndTheirSettings) {
    auto other_ca = testnet::TestCa::create();
    ASSERT_TRUE(other_ca) << other_ca.error();
    auto foreign = other_ca->issue({"updates.test"});
    ASSERT_TRUE(foreign) << foreign.error();
    auto untrusted = testnet::Server::start({.certificate = *foreign, .routes = {{.path = "/r"}}});
    ASSERT_TRUE(untrusted) << untrusted.error();
    auto trusted = serve({{.path = "/r"}});

    struct Case {
        std::string address;
        http::ClientBuilder settings;
        bool succeeds;
    };
    const Case cases[] = {
        {untrusted->base_url("updates.test") + "/r", {}, false},
        {untrusted->base_url("updates.test") + "/r", http::ClientBuilder().danger_accept_invalid_certs(true), true},
        {untrusted->base_url("updates.test") + "/r", http::ClientBuilder().ca_file(other_ca->ca_file()), true},
        {trusted.base_url("updates.test") + "/r", http::ClientBuilder().ca_file(other_ca->ca_file()), false},
        {trusted.base_url("wrong.test") + "/r", {}, false},
        {trusted.base_url("wrong.test") + "/r", http::ClientBuilder().danger_accept_invalid_hostnames(true), true},
        {trusted.base_url("127.0.0.1") + "/r", {}, true},
    };
    for (const auto& c : cases) {
        auto got = run(fetch(client(c.settings), c.address));
        EXPECT_EQ(got.has_value(), c.succeeds) << c.address << (got ? "" : ": " + got.error().text());
    }
}

TEST_F(Client, ProxyConfiguredFromTheEnvironmentOrNone) {
    auto server = serve({{.path = "/r", .body = "ok"}});
    auto proxy = testnet::Proxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    const auto target = "updates.test:" + std::to_string(server.port());
    const auto address = "https://" + target + "/r";

    struct Case {
        const char* name;
        bool environment;
        http::ClientBuilder settings;
        bool tunnelled;
    };
    const Case cases[] = {
        {"configured", false, http::ClientBuilder().proxy(proxy->url()), true},
        {"environment", true, {}, true},
        {"none beats the environment", true, http::ClientBuilder().no_proxy(), false},
        {"none beats a configured one", false, http::ClientBuilder().proxy(proxy->url()).no_proxy(), false},
        {"no proxy at all", false, {}, false},
    };
    for (const auto& c : cases) {
        auto before = proxy->tunnels().size();
        if (c.environment) ::setenv("https_proxy", proxy->url().c_str(), 1);
        auto got = run(fetch(client(c.settings), address));
        ::unsetenv("https_proxy");
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->second, "ok");
        auto tunnels = proxy->tunnels();
        EXPECT_EQ(tunnels.size() - before, c.tunnelled ? 1u : 0u) << c.name;
        if (c.tunnelled && tunnels.size() > before) {
            EXPECT_EQ(tunnels.back(), target);
        }
    }
    // The request's own headers (credentials included) stay inside the tunnel.
    auto got = run(fetch(client(std::move(http::ClientBuilder().proxy(proxy->url()))),
                         "https://user:pw@" + target + "/r", {{"X-Secret", "1"}}));
    ASSERT_TRUE(got) << got.error().text();
    const auto tunnel_headers = proxy->tunnel_headers();
    ASSERT_FALSE(tunnel_headers.empty());
    for (const auto& [name, value] : tunnel_headers.back()) {
        EXPECT_NE(name, "X-Secret");
        EXPECT_NE(name, "Authorization");
    }
}

TEST_F(Client, RedirectsAreFollowedButNeverFromHttpsToHttp) {
    auto plain = serve({{.path = "/plain", .body = "plain"}}, false);
    auto server = serve({});
    server.set_routes({
        {.path = "/to-http", .status = 302, .headers = {{"Location", plain.base_url("updates.test") + "/plain"}}},
        {.path = "/moved", .status = 301, .headers = {{"Location", "/final"}}},
        {.path = "/final", .body = "final"},
        {.path = "/loop", .status = 307, .headers = {{"Location", "/loop"}}},
    });
    auto base = server.base_url("updates.test");

    auto moved = run(fetch(client(), base + "/moved"));
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->first.status(), 200);
    EXPECT_EQ(moved->second, "final");

    auto downgraded = run(fetch(client(), base + "/to-http"));
    ASSERT_FALSE(downgraded);
    EXPECT_TRUE(plain.requests().empty());

    // Plain http may move to http.
    auto from_plain = run(fetch(client(), plain.base_url("updates.test") + "/plain"));
    EXPECT_TRUE(from_plain);

    auto loop = run(fetch(client(), base + "/loop"));
    ASSERT_FALSE(loop);
    int asked = 0;
    for (const auto& request : server.requests()) asked += request.target == "/loop";
    EXPECT_EQ(asked, 11);  // the first request and ten redirects
}

TEST_F(Client, ABodyReaderThatFallsBehindPausesTheTransfer) {
    testnet::TempDir dir;
    const auto file = dir.path() / "big";
    std::string big(32 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 8);
    std::ofstream(file, std::ios::binary) << big;
    // Plain http, so that connecting on a busy machine stays well within the short limit below.
    auto server = serve({{.path = "/big", .body_file = file}}, false);

    // A short stall limit, and a reader that stays away for twice as long: a paused transfer is not a stall.
    auto response =
        run(client(std::move(http::ClientBuilder().stall_limit(1024, 2s))).get(server.base_url("updates.test") + "/big"));
    ASSERT_TRUE(response) << response.error().text();
    // Nobody reads: the server cannot get rid of the body.
    EXPECT_FALSE(server.wait_until(
        [](const auto& connections) { return !connections.empty() && connections[0].ending != Ending::Open; }, 4s));

    // Then a reader that keeps falling behind for longer than the stall window: the transfer goes on and off pause.
    auto body = run([](http::Response& source) -> asio::awaitable<std::expected<http::Bytes, http::Error>> {
        http::Bytes all;
        for (int slow = 3;; --slow) {
            auto chunk = co_await source.next_chunk();
            if (!chunk) co_return std::unexpected(chunk.error());
            if (!*chunk) co_return all;
            all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
            if (slow > 0) co_await runtime::sleep_for(2500ms);
        }
    }(*response));
    ASSERT_TRUE(body) << body.error().text();
    ASSERT_EQ(body->size(), big.size());
    EXPECT_EQ(std::memcmp(body->data(), big.data(), big.size()), 0);
}

// A peer that never answers, or drips its answer, holds an exchange for at most the stall limit, whether or not a
// time limit is set; an answer that is slow but steady is not a stall. Connecting has the window as its limit; the
// answers come over plain http, so that on a busy machine a slow TLS handshake (the trust store is read for each
// connection) takes none of their window.
TEST_F(Client, AStalledExchangeFailsAfterTheStallLimit) {
    auto server = serve(
        {
            {.path = "/silent", .hang = true},
            {.path = "/drip", .body = std::string(600, 'd'), .chunk_size = 1, .chunk_delay = 1s},
            {.path = "/head-drip", .body = "late", .head_byte_delay = 1s},
            // Six times the floor: a busy machine may slow it down a good deal.
            {.path = "/steady", .body = std::string(3200, 's'), .chunk_size = 80, .chunk_delay = 100ms},
        },
        false);
    // Accepts connections (the kernel does) but never says a word, not even to the TLS handshake.
    const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(mute, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mute, 4), 0);
    ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto mute_url = "https://updates.test:" + std::to_string(ntohs(address.sin_port)) + "/";

    const std::string stalled = "the transfer stalled: less than 256 bytes in 2 s";
    const auto base = server.base_url("updates.test");
    for (const bool timeout : {false, true}) {
        http::ClientBuilder settings;
        settings.stall_limit(256, 2s);
        if (timeout) settings.timeout(10min);
        {
            SCOPED_TRACE(mute_url + (timeout ? " with a timeout" : ""));
            auto got = run(fetch(client(settings), mute_url));
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().text().starts_with(stalled + " (")) << got.error().text();  // libcurl's words
        }
        for (const auto& target : {base + "/silent", base + "/drip", base + "/head-drip"}) {
            SCOPED_TRACE(target + (timeout ? " with a timeout" : ""));
            auto got = run(fetch(client(settings), target));
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), stalled);
        }
        auto steady = run(fetch(client(settings), base + "/steady"));
        ASSERT_TRUE(steady) << steady.error().text();
        EXPECT_EQ(steady->second, std::string(3200, 's'));
    }
    ::close(mute);
}

// Short bursts that lift any average over a few seconds above the floor, but bring fewer bytes than the floor in any
// window, do not hold the stall limit off: the count slides with the window.
TEST_F(Client, BurstsBelowTheFloorInEveryWindowAreAStall) {
    // 800 body bytes every 9 s: with the head, fewer than 1024 in any 8 s. Plain http, as above.
    auto server =
        serve({{.path = "/bursts", .body = std::string(4000, 'b'), .chunk_size = 800, .chunk_delay = 9s}}, false);
    auto settings = http::ClientBuilder().stall_limit(1024, 8s);
    auto got = run(fetch(client(settings), server.base_url("updates.test") + "/bursts"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the transfer stalled: less than 1024 bytes in 8 s");
}

// An endless body, with or without a Content-Length or chunked, against a limit: an announced length above it
// fails before the body is read, and a body that passes it fails then, so memory stays bounded.
TEST_F(Client, ABodyAboveItsLimitFailsWithBoundedMemory) {
    constexpr std::uint64_t limit = 4 << 20;
    auto server = serve({
        {.path = "/endless", .endless = true},
        {.path = "/endless-chunked", .chunked = true, .endless = true},
        {.path = "/announced", .headers = {{"Content-Length", "5000000000"}}, .endless = true},
        {.path = "/beyond-64-bits", .headers = {{"Content-Length", "18446744073709551616"}}, .endless = true},
        {.path = "/signed", .headers = {{"Content-Length", "+5000000000"}}, .endless = true},
        {.path = "/at-the-limit", .body = std::string(limit, 'a')},
    });
    harlume::testing::reset_peak_memory();
    const auto before = harlume::testing::peak_memory();
    auto limited = [](http::Client client, std::string address, std::uint64_t max)
        -> asio::awaitable<std::pair<bool, std::string>> {  // refused before the body, and the error's text
        auto response = co_await client.get(address);
        if (!response) co_return std::pair{false, response.error().text()};
        if (auto refused = response->limit_body(max); !refused) co_return std::pair{true, refused.error().text()};
        auto body = co_await response->bytes();
        co_return std::pair{false, body ? "complete: " + std::to_string(body->size()) : body.error().text()};
    };
    const auto base = server.base_url("updates.test");
    const std::string too_large = "the response body is larger than 4194304 bytes";
    const struct {
        std::string path;
        bool before_the_body;
        std::string outcome;
    } cases[] = {
        {"/endless", false, too_large},
        {"/endless-chunked", false, too_large},
        {"/announced", true, too_large},
        {"/beyond-64-bits", false, too_large},  // not a length the client reads
        {"/signed", false, too_large},          // nor is a sign
        {"/at-the-limit", false, "complete: 4194304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto [refused, text] = run(limited(client(), base + c.path, limit));
        EXPECT_EQ(refused, c.before_the_body);
        EXPECT_EQ(text, c.outcome);
    }
    // The body at the limit is held whole once (grown by doubling), the others up to the limit and the transfer's
    // queue; an unbounded reader would have run out of memory, or the test out of time.
    if (harlume::testing::PEAK_MEMORY_MEANINGFUL) {
        EXPECT_LT(harlume::testing::peak_memory(), before + 48 * 1024 * 1024);
    }
}

TEST_F(Client, GoingAwayClosesTheConnection) {
    auto server = serve({
        {.path = "/stream", .body = std::string(1 << 20, 's'), .chunk_size = 1024, .chunk_delay = 50ms},
        {.path = "/hang", .hang = true},
    });
    auto base = server.base_url("updates.test");
    auto closed = [&](int connection) {
        return server.wait_until([connection](const std::vector<testnet::Connection>& connections) {
            return static_cast<int>(connections.size()) >= connection &&
                   connections[connection - 1].ending == Ending::ClientClosed;
        });
    };

    // The response dropped in the middle of the body.
    auto first = run([](http::Client client, std::string address) -> asio::awaitable<bool> {
        auto response = co_await client.get(address);
        if (!response) co_return false;
        auto chunk = co_await response->next_chunk();
        co_return chunk && *chunk;
    }(client(), base + "/stream"));
    EXPECT_TRUE(first);
    EXPECT_TRUE(closed(1));

    // The awaiting task cancelled while it waits for the answer.
    asio::cancellation_signal cancel;
    auto pending = asio::co_spawn(runtime_.executor(), client().get(base + "/hang"),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(server.wait_until([](const auto& connections) {
        return connections.size() == 2 && connections[1].request.has_value();
    }));
    asio::post(runtime_.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    auto cancelled = pending.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(closed(2));

    // The whole runtime ended while a request waits: its coroutine frame goes, and the connection with it.
    {
        runtime::Runtime doomed;
        asio::co_spawn(doomed.executor(), client().get(base + "/hang"), asio::detached);
        ASSERT_TRUE(server.wait_until([](const auto& connections) {
            return connections.size() == 3 && connections[2].request.has_value();
        }));
    }
    EXPECT_TRUE(closed(3));
}

}  // namespace
