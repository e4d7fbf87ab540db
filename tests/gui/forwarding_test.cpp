// The real program's start page against a local HTTPS server that stands in for the hosted web application (the
// test build of the start page, whose address is HARLUME_TEST_APP_BASE_URL): any answer to its probe, 404 included,
// forwards the main window to the dashboard; no answer leaves it on the start page with the offline notice.
//
// WebKit has to trust the server's certificate, made at test time by a throw-away CA. The machine's trust store is
// left alone: main() moves the process into a private mount namespace, and the test binds a bundle of the system's
// CAs plus the test CA over the system bundle there; WebKit's network process inherits the namespace. That needs
// root; without it the HTTPS test is skipped. Runs inside Xvfb and a private session bus (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/url/url.h"
#include "config/assets.h"
#include "gtk_test_support.h"
#include "program_support.h"
#include "quarn/window.h"
#include "child_process.h"

extern char** environ;

namespace {

using Child = harlume::testing::ChildProcess;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harlume::gui_testing::main_view_at;
using harlume::gui_testing::run_program;
using harlume::gui_testing::wait_for_script;
using quarn::gtk::testing::evaluate;
using quarn::gtk::testing::pump_for;
using quarn::gtk::testing::pump_until;

constexpr const char* START_PAGE = "quarn://localhost/index.html";
constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
const std::string SCRIPTS = HARLUME_GUI_TEST_SCRIPTS;

// Why the process could not get a mount namespace of its own; empty when it has one.
std::string isolation_problem;

void isolate_mounts() {
    if (::geteuid() != 0) {
        isolation_problem = "trusting the test CA needs root (a private mount namespace over the system CA bundle)";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        isolation_problem = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        isolation_problem = std::string("making the mounts private failed: ") + std::strerror(errno);
    }
}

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


class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "harlume-forwarding-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// `source` bound over `target` in this process's private mount namespace until the handle goes.
class BindMount {
public:
    BindMount(const fs::path& source, const fs::path& target) : target_(target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            problem_ = std::string("bind mount failed: ") + std::strerror(errno);
        }
    }
    ~BindMount() {
        if (problem_.empty()) (void)::umount2(target_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    [[nodiscard]] const std::string& problem() const { return problem_; }

private:
    fs::path target_;
    std::string problem_;
};

[[nodiscard]] std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

[[nodiscard]] std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

TEST(StartPageForwarding, AnyAnswerFromTheServiceLeadsToItsDashboard) {
    if (!isolation_problem.empty()) GTEST_SKIP() << isolation_problem;
    const auto service = service_address();
    ASSERT_TRUE(service.has_value()) << HARLUME_TEST_APP_BASE_URL;
    if (service->host != "127.0.0.1") {
        GTEST_SKIP() << "the test server listens on 127.0.0.1 only, not " << service->host;
    }
    if (!port_free(service->port)) GTEST_SKIP() << "port " << service->port << " on 127.0.0.1 is in use";
    if (!fs::is_regular_file(SYSTEM_CA_BUNDLE)) GTEST_SKIP() << "no system CA bundle at " << SYSTEM_CA_BUNDLE;

    const TemporaryFolder folder;
    const fs::path& dir = folder.path();
    {
        Child authority({"bash", SCRIPTS + "/forwarding_test_ca.sh", dir.string()});
        ASSERT_TRUE(authority.started());
        ASSERT_EQ(authority.wait_exit(30s), 0) << "making the test CA failed";
    }
    {
        std::ofstream bundle(dir / "bundle.crt", std::ios::binary);
        bundle << read_file(SYSTEM_CA_BUNDLE) << "\n" << read_file(dir / "ca.pem");
    }
    const BindMount trust(dir / "bundle.crt", SYSTEM_CA_BUNDLE);
    if (!trust.problem().empty()) GTEST_SKIP() << trust.problem();

    const fs::path log = dir / "requests.log";
    Child server({"python3", SCRIPTS + "/forwarding_test_server.py", "--host", service->host, "--port",
                  std::to_string(service->port), "--cert", (dir / "server.pem").string(), "--key",
                  (dir / "server.key").string(), "--log", log.string(), "--ready", (dir / "ready").string()});
    ASSERT_TRUE(server.started());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(server.wait_exit(50ms).has_value()) << "the test server ended";
    }
    ASSERT_TRUE(fs::exists(dir / "ready")) << "the test server did not start";

    const std::string dashboard = service->base + "/dashboard";
    const int code = run_program(harlume::config::ASSET_TABLE_TEST, [&](const quarn::AppHandle& app) {
        const auto window = app.get_webview_window("main");
        ASSERT_TRUE(window.has_value());
        const bool arrived = pump_until([&] { return window->url().value_or("") == dashboard; }, 30s);
        ASSERT_TRUE(arrived) << "the main window is at " << window->url().value_or("(none)");

        const auto requests = lines_of(log);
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
    isolate_mounts();
    const harlume::gui_testing::PrivateHome home;
    // Straight to 127.0.0.1, whatever the environment says about proxies.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("LANGUAGE", "en", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
