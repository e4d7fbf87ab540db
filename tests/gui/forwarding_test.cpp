// The real program's start page against a local HTTPS server that stands in for the hosted web application (the
// test build of the start page, whose address is HARLUME_TEST_APP_BASE_URL): any answer to its probe, 404 included,
// forwards the main window to the dashboard; no answer leaves it on the start page with the offline notice.
//
// WebKit has to trust the server's certificate, made at test time by a throw-away CA. The machine's trust store is
// left alone: the test runs in a private mount and network namespace (the network harness), where the CA is trusted
// through the system bundle; WebKit's network process inherits the namespace. That needs root; without it the HTTPS
// test is skipped. Runs inside the namespace, Xvfb and a private session bus (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/url/url.h"
#include "config/assets.h"
#include "gtk_test_support.h"
#include "program_support.h"
#include "quarn/window.h"
#include "net.h"

namespace {

using namespace std::chrono_literals;
using harlume::gui_testing::main_view_at;
using harlume::gui_testing::run_program;
using harlume::gui_testing::wait_for_script;
using quarn::gtk::testing::evaluate;
using quarn::gtk::testing::pump_for;
using quarn::gtk::testing::pump_until;

constexpr const char* START_PAGE = "quarn://localhost/index.html";

// The address the test build of the start page probes.
struct ServiceAddress {
    std::string base;
    std::string host;
    std::uint16_t port = 0;
};

[[nodiscard]] std::optional<ServiceAddress> service_address() {
    const auto parsed = url::Url::parse(HARLUME_TEST_APP_BASE_URL);
    if (!parsed || parsed->scheme() != "https" || !parsed->host_raw()) return std::nullopt;
    return ServiceAddress{HARLUME_TEST_APP_BASE_URL, *parsed->host_raw(), parsed->port_number().value_or(443)};
}

// True when nothing listens on 127.0.0.1:`port` (the test can take it, and a connection there is refused).
[[nodiscard]] bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(StartPageForwarding, AnyAnswerFromTheServiceLeadsToItsDashboard) {
    if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
    const auto service = service_address();
    ASSERT_TRUE(service.has_value()) << HARLUME_TEST_APP_BASE_URL;
    if (service->host != "127.0.0.1") {
        GTEST_SKIP() << "the test server listens on 127.0.0.1 only, not " << service->host;
    }

    auto ca = testnet::TestCa::create();
    ASSERT_TRUE(ca) << ca.error();
    const auto certificate = ca->issue({});
    ASSERT_TRUE(certificate) << certificate.error();
    const auto trusted = ca->trust();
    ASSERT_TRUE(trusted) << trusted.error();
    const auto server = testnet::Server::start(
        {.port = service->port, .certificate = *certificate, .routes = {{.path = "/", .prefix = true, .status = 404,
                                                                         .headers = {{"Cache-Control", "no-store"}}}}});
    ASSERT_TRUE(server) << server.error();

    const std::string dashboard = service->base + "/dashboard";
    const int code = run_program(harlume::config::ASSET_TABLE_TEST, [&](const quarn::AppHandle& app) {
        const auto window = app.get_webview_window("main");
        ASSERT_TRUE(window.has_value());
        const bool arrived = pump_until([&] { return window->url().value_or("") == dashboard; }, 30s);
        ASSERT_TRUE(arrived) << "the main window is at " << window->url().value_or("(none)");

        std::vector<std::string> requests;
        for (const auto& request : server->requests()) requests.push_back(request.target);
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(std::regex_match(requests.front(), std::regex(R"(/favicon\.ico\?ping=[0-9]+)")))
            << requests.front();
        EXPECT_NE(std::find(requests.begin() + 1, requests.end(), "/dashboard"), requests.end())
            << "requests: " << ::testing::PrintToString(requests);
    });
    EXPECT_EQ(code, 0);
}

TEST(StartPageForwarding, WithoutAnAnswerItStaysAndShowsTheOfflineNotice) {
    const auto service = service_address();
    ASSERT_TRUE(service.has_value()) << HARLUME_TEST_APP_BASE_URL;
    if (service->host != "127.0.0.1") GTEST_SKIP() << "the refused address is 127.0.0.1 only, not " << service->host;
    if (!port_free(service->port)) GTEST_SKIP() << "port " << service->port << " on 127.0.0.1 is in use";

    const int code = run_program(harlume::config::ASSET_TABLE_TEST, [&](const quarn::AppHandle& app) {
        WebKitWebView* view = main_view_at(START_PAGE);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_for_script(view, R"(document.getElementById("offline").className === "")", 20s))
            << "the offline notice is not shown; its class is "
            << evaluate(view, R"(document.getElementById("offline").className)").value_or("(none)");
        EXPECT_EQ(evaluate(view, R"(document.getElementById("title").textContent)"), R"("No connection")");
        pump_for(300ms);
        EXPECT_EQ(app.get_webview_window("main")->url().value_or(""), START_PAGE);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Before GTK or any thread starts: the namespace is the whole process's, and WebKit's processes inherit it.
    testnet::isolate();
    const harlume::gui_testing::PrivateHome home;
    // Straight to 127.0.0.1, whatever the environment says about proxies.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("LANGUAGE", "en", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
