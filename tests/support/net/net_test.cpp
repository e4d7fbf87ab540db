// The harness as the network tests rely on it, with curl as the client: names, trust, what the server logs, the
// proxy's tunnels, and a client that goes away mid-answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../../gui/child_process.h"
#include "net.h"

namespace {

using namespace std::chrono_literals;
using harlume::testing::ChildProcess;
using Ending = testnet::Connection::Ending;

// Returns curl's exit status, or -1 when it has not exited within 20 seconds; a later --max-time
// in args takes the place of the 10-second one added here.
int curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "-o", "/dev/null", "--max-time", "10"});
    ChildProcess child(args);
    return child.wait_exit(20s).value_or(-1);
}

// Each test gets a fresh CA that is not yet trusted, so a test chooses when trust begins; the
// optionals exist because TestCa and HostsFile are only made through create().
class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        auto made = testnet::TestCa::create();
        ASSERT_TRUE(made) << made.error();
        ca_.emplace(std::move(*made));
        // The certificate leaves out foreign.example, which is still mapped below, so a name
        // mismatch reaches the server instead of failing to resolve.
        auto certificate = ca_->issue({"app.harlume.com", "harlume.com"});
        ASSERT_TRUE(certificate) << certificate.error();
        certificate_ = *certificate;
        auto hosts = testnet::map_hosts({"app.harlume.com", "harlume.com", "foreign.example"});
        ASSERT_TRUE(hosts) << hosts.error();
        hosts_.emplace(std::move(*hosts));
    }
    std::optional<testnet::TestCa> ca_;
    testnet::Certificate certificate_;
    std::optional<testnet::HostsFile> hosts_;
};

// Both routes share the path /b and are told apart only by the Host header: 500 for
// app.harlume.com, 200 for harlume.com.
TEST_F(Harness, TrustedNamesOnPort443AndTheRequestAsReceived) {
    auto server = testnet::Server::start({.port = 443,
                                          .certificate = certificate_,
                                          .routes = {{.path = "/b", .status = 500, .host = "app.harlume.com"},
                                                     {.path = "/b", .host = "harlume.com"}}});
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->base_url("harlume.com"), "https://harlume.com");

    // Not trusted yet: the client refuses the certificate, and the server sees it.
    EXPECT_NE(curl({"https://harlume.com/a"}), 0);
    // Trust comes only after the first request, so that request fails the handshake and is logged
    // as TlsFailed.
    ASSERT_TRUE(ca_->trust());
    // --fail: the route for this host answers, not the other host's.
    EXPECT_EQ(curl({"--fail", "-H", "X-One: 1", "-H", "x-one: \xe9", "--data-binary", "bo\ndy",
                    "https://harlume.com/b?q=1"}),
              0);
    // A certificate that does not name the host is refused (after the handshake); an unmapped name does not resolve.
    EXPECT_NE(curl({"https://foreign.example/a"}), 0);
    // elsewhere.example is not mapped and never connects, which leaves exactly three connections:
    // untrusted, the POST, and foreign.example.
    EXPECT_NE(curl({"https://elsewhere.example/a"}), 0);

    const auto connections = server->connections();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[0].ending, Ending::TlsFailed);
    // For foreign.example the handshake succeeds, then curl rejects the name and closes without
    // sending a request.
    EXPECT_EQ(connections[2].ending, Ending::ClientClosed);
    EXPECT_FALSE(connections[2].request);
    ASSERT_TRUE(connections[1].request);
    const auto& request = *connections[1].request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/b?q=1");
    // Matching ignores case, keeps both values in the order sent, and leaves the non-UTF-8 byte as
    // it was.
    EXPECT_EQ(request.headers_named("X-ONE"), (std::vector<std::string>{"1", "\xe9"}));
    EXPECT_EQ(request.body, "bo\ndy");
    EXPECT_EQ(connections[1].ending, Ending::Answered);
}

TEST_F(Harness, ProxyTunnelsAndAClientThatGoesIsSeen) {
    ASSERT_TRUE(ca_->trust());
    auto server = testnet::Server::start(
        {.certificate = certificate_,
         .routes = {{.path = "/slow", .body = std::string(4096, 'x'), .chunk_size = 16, .chunk_delay = 200ms},
                    {.path = "/raw", .raw = std::string("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")}}});
    ASSERT_TRUE(server) << server.error();
    auto proxy = testnet::Proxy::start();
    ASSERT_TRUE(proxy) << proxy.error();

    EXPECT_EQ(curl({"--proxy", proxy->url(), server->base_url("app.harlume.com") + "/raw"}), 0);
    // The proxy logs the name curl asked for, not the address it resolves to.
    EXPECT_EQ(proxy->tunnels(), std::vector<std::string>{"app.harlume.com:" + std::to_string(server->port())});

    EXPECT_NE(curl({"--max-time", "1", server->base_url("app.harlume.com") + "/slow"}), 0);
    // The server sees the close in its own time, so the log is polled; index 1 follows the /raw
    // connection.
    EXPECT_TRUE(server->wait_until([](const auto& all) {
        return all.size() == 2 && all[1].ending == Ending::ClientClosed;
    })) << "the server did not see the client go";
    const auto connections = server->connections();
    // Fewer than 4096 bytes shows the answer stopped partway when the client left.
    EXPECT_LT(connections.back().body_bytes_sent, 4096u);
}

}  // namespace
