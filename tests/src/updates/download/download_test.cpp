/*
 * Tests the update download engine: Content-Length parsing, status text, ArchiveBody (which
 * gathers a download in an unnamed temporary file with an optional running digest), and
 * download_update, download_and_install and install_update run against a local HTTPS test site.
 * The Download fixture starts a site for kHost on port 443 and signs archives with the test key
 * pair. It runs each download on a private io_context and records the callbacks in an Outcome.
 * DownloadAndInstall adds an old bundle and a tar.gz of a newer one. Tests that mount a tmpfs or
 * use the site skip unless testnet::isolated() holds.
 */
#include "updates/engine/download.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "net.h"
#include "tests/support/main_program.h"
#include "tests/support/minisign_fixture.h"
#include "tests/support/peak_memory.h"
#include "updates/engine/archive_body.h"
#include "updates/engine/check.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {
namespace {

using namespace std::chrono_literals;
using harlume::testing::base64_encode;
using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;

// Views the characters of text as bytes without copying, so the span is only valid while the
// viewed string lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Rows show what is accepted: one leading plus, leading zeros, and values up to 2^64−1, which is
// the largest. One more than that overflows to nullopt, as do signs other than a single plus,
// inner blanks and tabs, a hex prefix, trailing non-ASCII bytes and the empty string.
TEST(ContentLength, ReportedOnlyForAPlainUnsignedNumber) {
    const struct {
        std::string_view value;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"0", 0},
        {"1234", 1234},
        {"+1234", 1234},
        {"0001234", 1234},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"12a", std::nullopt},
        {"-12", std::nullopt},
        {"1 2", std::nullopt},
        {"1\t2", std::nullopt},
        {"++12", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {"12\xc3\xa9", std::nullopt},
    };
    // The value is streamed into the failure message so a failing row names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
    }
}

// Known codes get the number followed by the standard reason phrase; 599 has no registered phrase
// and gets the placeholder text instead.
TEST(StatusText, StandardReasonPhraseOrUnknown) {
    EXPECT_EQ(status_text(304), "304 Not Modified");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The byte at each index depends on the index, so a piece dropped, repeated or written at the
// wrong offset gives different bytes rather than an accidental match.
std::vector<std::uint8_t> pattern_of(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 4093);
    return data;
}

// Used to check that a body's file never gets a name in its folder; the throwing overload reports
// a missing folder as an exception.
bool is_empty_folder(const std::filesystem::path& folder) {
    return std::filesystem::is_empty(folder);
}

// A small tmpfs on a folder of its own, in the test's private mount namespace, until the handle goes.
class SmallTmpfs {
public:
    // A failed mount is not thrown: the errno text is kept in problem_, and callers assert
    // problem() is empty before use. The size string goes straight into the tmpfs size= option,
    // for example "256k".
    explicit SmallTmpfs(std::string_view size) {
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + std::string(size)).c_str()) != 0) {
            problem_ = "mount tmpfs: " + std::string(std::strerror(errno));
        }
    }
    // Only a successful mount is unmounted. dir_ is destroyed after this body runs, so its folder
    // is removed only once the tmpfs is off it.
    ~SmallTmpfs() {
        if (problem_.empty()) ::umount(dir_.path().c_str());
    }
    // Copying is refused so that only one handle ever unmounts the folder.
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }
    // Whether every block is free again.
    [[nodiscard]] bool unused() const {
        // statfs on the mount point reports the tmpfs itself. f_bfree equal to f_blocks means no
        // block is held, including blocks of unlinked files that are still open.
        struct statfs about {};
        return ::statfs(path().c_str(), &about) == 0 && about.f_bfree == about.f_blocks;
    }

private:
    // Declared first, so the folder exists before the constructor body mounts over it.
    testnet::TempDir dir_;
    std::string problem_;
};

// The body keeps every byte in order, and its digest is the one-pass digest of those bytes, however the pieces
// fall; the file it writes is never visible in its folder.
TEST(ArchiveBody, KeepsEveryByteAndTheirDigest) {
    // The cases cover an empty body, a single byte, and pieces that do not divide the size. For
    // example, 65,537 bytes in 16,384-byte pieces give four full pieces and one of a single byte.
    const struct {
        std::size_t size;
        std::size_t piece;
    } cases[] = {
        {0, 1},
        {1, 1},
        {65'537, 16'384},
        {300'000, 7'919},
        {(std::size_t{1} << 20) + 1, 1 << 20},  // just past one hashing step
        {(std::size_t{5} << 20) + 3, 65'521},
    };
    const testnet::TempDir folder;
    for (const auto& c : cases) {
        // Each size runs with and without a Hasher; the digest must be present exactly when one
        // was given.
        for (const bool hash : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.size << " bytes in pieces of " << c.piece << ", hashed " << hash);
            const auto data = pattern_of(c.size);
            auto body = ArchiveBody::create({folder.path()}, hash ? std::make_unique<minisign::Hasher>() : nullptr);
            ASSERT_TRUE(body) << body.error().to_string();
            // The last subspan is cut to what remains. For example, 300,000 bytes in 7,919-byte
            // pieces give 37 full pieces and a last one of 300,000 − 293,003 = 6,997 bytes. With
            // size 0 no append happens at all.
            for (std::size_t at = 0; at < data.size(); at += c.piece) {
                ASSERT_TRUE(body->append(std::span(data).subspan(at, std::min(c.piece, data.size() - at))));
            }
            // Checked while the body still holds its file and before finish: the folder must still
            // show no entry.
            EXPECT_TRUE(is_empty_folder(folder.path()));
            auto finished = body->finish();
            ASSERT_TRUE(finished) << finished.error().to_string();
            // The returned bytes must equal the input pattern byte for byte.
            EXPECT_TRUE(std::ranges::equal(finished->bytes, data));
            ASSERT_EQ(finished->digest.has_value(), hash);
            if (hash) {
                // A single update over all the data is the reference, so the piecewise digest must
                // not depend on where the pieces split.
                minisign::Hasher one_pass;
                one_pass.update(data);
                EXPECT_EQ(*finished->digest, one_pass.finish());
            }
        }
    }
}

// Dropped half-way (an abandoned download), a body stops its hashing and goes, leaving nothing.
TEST(ArchiveBody, AbandonedMidway) {
    // Pieces are 1 MiB of one constant byte. Each body gets 0 to 3 of them and is destroyed at the
    // end of its iteration without finish, in the middle of its hashing.
    const std::vector<std::uint8_t> piece(1 << 20, 7);
    const testnet::TempDir folder;
    for (int pieces = 0; pieces < 4; ++pieces) {
        auto body = ArchiveBody::create({folder.path()}, std::make_unique<minisign::Hasher>());
        ASSERT_TRUE(body);
        for (int i = 0; i < pieces; ++i) ASSERT_TRUE(body->append(piece));
    }
    // After all four bodies are gone the folder still has no entry.
    EXPECT_TRUE(is_empty_folder(folder.path()));
}

// The file goes to a disk before a file system in memory, to the first folder that takes one, and into memory
// when no folder does.
TEST(ArchiveBody, PlaceOfTheFile) {
    // Mounting a tmpfs needs the isolated environment, so the test is skipped without it.
    if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
    const SmallTmpfs memory("1m");
    ASSERT_EQ(memory.problem(), "");
    const testnet::TempDir disk;
    struct statfs about {};
    ASSERT_EQ(::statfs(disk.path().c_str(), &about), 0);
    // The temporary directory may itself sit on a memory file system. Then the first case offers
    // no real disk and expects the tmpfs to be chosen.
    const bool disk_is_disk = about.f_type != TMPFS_MAGIC && about.f_type != RAMFS_MAGIC;
    // A path under disk that is never created, standing for a folder that cannot take a file.
    const std::filesystem::path missing = disk.path() / "missing";
    const struct {
        std::string name;
        std::vector<std::filesystem::path> folders;
        std::filesystem::path place;
    } cases[] = {
        {"memory file system, then a disk", {memory.path(), disk.path()}, disk_is_disk ? disk.path() : memory.path()},
        {"a missing folder, then a memory file system", {missing, memory.path()}, memory.path()},
        {"only missing folders", {missing}, {}},
        {"no folders", {}, {}},
    };
    // Each case gives the folders in the order passed to create and the folder the body must pick.
    // An empty place means none took the file, yet the body must still return the appended bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = ArchiveBody::create(c.folders, nullptr);
        ASSERT_TRUE(body) << body.error().to_string();
        // The chosen folder is known right after create, before anything is appended.
        EXPECT_EQ(body->folder(), c.place);
        ASSERT_TRUE(body->append(pattern_of(1000)));
        const auto finished = body->finish();
        ASSERT_TRUE(finished);
        EXPECT_TRUE(std::ranges::equal(finished->bytes, pattern_of(1000)));
    }
}

// A full file system fails the body with the system's reason, and the space is free again once the body goes.
TEST(ArchiveBody, FullFileSystem) {
    if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
    // A 256 KiB tmpfs can hold at most four of the 64 KiB pieces, so eight appends must fail part
    // way through.
    const SmallTmpfs small("256k");
    ASSERT_EQ(small.problem(), "");
    {
        auto body = ArchiveBody::create({small.path()}, std::make_unique<minisign::Hasher>());
        ASSERT_TRUE(body);
        const auto piece = pattern_of(65'536);
        std::expected<void, UpdateError> appended;
        // A default-constructed expected<void> starts as success. The loop stops at the first
        // failed append and leaves that error in appended.
        for (int i = 0; i < 8 && appended; ++i) appended = body->append(piece);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().kind(), UpdateErrorKind::Io);
        // The message names the folder and ends with the system's text for ENOSPC.
        EXPECT_EQ(appended.error().to_string(),
                  "the update archive could not be written to " + small.path().string() + ": No space left on device");
        // Checked while the failed body still exists in this scope.
        EXPECT_TRUE(is_empty_folder(small.path()));
    }
    // Only after the scope closes and the body is destroyed must every tmpfs block be free.
    EXPECT_TRUE(small.unused());
}

// What the callbacks saw, in order: "chunk <length> <content length or ->" and "finish".
struct Outcome {
    // Filled in call order by run. chunk_bytes sums the lengths passed to the chunk callback, and
    // result stays empty if the download did not end within run's time limit.
    std::vector<std::string> events;
    std::uint64_t chunk_bytes = 0;
    std::optional<std::expected<ArchiveBytes, UpdateError>> result;
};

// The host the test site answers for, used in every update's download URL.
constexpr std::string_view kHost = "harlume.com";
constexpr std::string_view kVersion = "1.4.0";

class Download : public ::testing::Test {
protected:
    // A skipped test leaves site_ empty, and derived fixtures check for that before touching it.
    // The started site is moved into the optional, so it lives as long as the fixture.
    void SetUp() override {
        if (!testnet::isolated()) GTEST_SKIP() << testnet::isolation_problem();
        auto site = testnet::Site::start({std::string(kHost)}, 443);
        ASSERT_TRUE(site) << site.error();
        site_.emplace(std::move(*site));
    }

    // An archive of `size` bytes and the update that announces it, signed by the test key.
    static std::string archive_of(std::size_t size) {
        // Same idea as pattern_of, but as a std::string, because routes and signing take text.
        std::string archive(size, '\0');
        for (std::size_t i = 0; i < size; ++i) archive[i] = static_cast<char>(i * 7 + i / 251);
        return archive;
    }
    static Update update_for(std::string_view signed_bytes,
                             SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed) {
        Update update;
        update.version = std::string(kVersion);
        update.download_url = *url::Url::parse("https://" + std::string(kHost) + "/archive.tar.gz");
        // The signature covers exactly signed_bytes with the chosen algorithm. Serving any other
        // bytes makes verification fail, which tests rely on.
        update.signature = base64_encode(keys().sign(signed_bytes, algorithm, "version:1.4.0"));
        // The matching public key file goes into the config, so verification uses the same key
        // pair's public half.
        update.config.pubkey = base64_encode(keys().public_key_file());
        return update;
    }

    // Runs one download on a private io_context and records every callback in the Outcome.
    static Outcome run(const Update& update) {
        Outcome outcome;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                outcome.result = co_await download_update(
                    update,
                    [&](std::size_t length, std::optional<std::uint64_t> content_length) {
                        // For example, a reported length of 200,000 gives "chunk 200000", and no
                        // reported length gives "chunk -".
                        outcome.events.push_back("chunk " + std::string(content_length ? "" : "-") +
                                                 (content_length ? std::to_string(*content_length) : ""));
                        outcome.chunk_bytes += length;
                    },
                    [&] { outcome.events.emplace_back("finish"); });
            },
            asio::detached);
        // run_for returns as soon as the detached coroutine ends and no work is left; the
        // 30-second limit only bounds a hung download.
        io.run_for(30s);
        return outcome;
    }

    static const MinisignKeyPair& keys() { return harlume::testing::test_key_pair(); }
    std::optional<testnet::Site> site_;
};

// The HTTP client (libcurl) reads Content-Length its own way: it refuses a minus sign outright and ends the body
// after the digits before a letter or blank, so those values start with the real length here. The parser table
// above has the rest.
TEST_F(Download, ChunksAndTheReportedContentLength) {
    // 200,000 bytes, so the body arrives over many chunk callbacks.
    const auto archive = archive_of(200'000);
    const auto size = std::to_string(archive.size());
    const struct {
        std::string name;
        testnet::Route route;
        std::string reported;  // the content length every chunk event carries
    } cases[] = {
        {"length", {.body = archive}, size},
        {"length with one plus", {.headers = {{"Content-Length", "+" + size}}, .body = archive}, size},
        {"length with a letter", {.headers = {{"Content-Length", size + "a"}}, .body = archive}, "-"},
        {"length with an inner blank", {.headers = {{"Content-Length", size + " 1"}}, .body = archive}, "-"},
        {"length above 64 bits", {.headers = {{"Content-Length", "18446744073709551616"}}, .body = archive}, "-"},
        {"chunked, no length", {.body = archive, .chunked = true}, "-"},
        {"no length, ends at close", {.body = archive, .length = false}, "-"},
        // The buffer is sized from the announced length; a chunked body may run past it or stop well short of it.
        {"chunked, announced too short",
         {.headers = {{"Content-Length", "1000"}}, .body = archive, .chunked = true},
         "1000"},
        {"chunked, announced too long",
         {.headers = {{"Content-Length", "50000000"}}, .body = archive, .chunked = true},
         "50000000"},
        {"length, written in odd small pieces", {.body = archive, .chunk_size = 1'021}, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the site's only route. The path is set here so that the rows give
        // only what differs.
        auto route = c.route;
        route.path = "/archive.tar.gz";
        site_->server.set_routes({route});
        // Every row must yield the whole archive, with all bytes counted in chunks. Every event
        // before the final "finish" must carry the same content-length text.
        const auto outcome = run(update_for(archive));
        ASSERT_TRUE(outcome.result);
        ASSERT_TRUE(outcome.result->has_value()) << outcome.result->error().to_string();
        EXPECT_EQ(std::string(outcome.result->value().begin(), outcome.result->value().end()), archive);
        EXPECT_EQ(outcome.chunk_bytes, archive.size());
        // At least one chunk event, then finish last.
        ASSERT_GE(outcome.events.size(), 2u);
        EXPECT_EQ(outcome.events.back(), "finish");
        for (std::size_t i = 0; i + 1 < outcome.events.size(); ++i) {
            EXPECT_EQ(outcome.events[i], "chunk " + c.reported);
        }
    }
}

// The listed 2xx statuses succeed with an empty archive and only the finish event. 304, 404, 500
// and 599 fail as Network errors whose text puts status_text inside backticks, and no callback
// runs.
TEST_F(Download, StatusDecidesBeforeAnyCallback) {
    const struct {
        int status;
        std::optional<std::string> failure;  // the Network error's text
    } cases[] = {
        {204, std::nullopt},
        {299, std::nullopt},
        {304, "`Download request failed with status: 304 Not Modified`"},
        {404, "`Download request failed with status: 404 Not Found`"},
        {500, "`Download request failed with status: 500 Internal Server Error`"},
        {599, "`Download request failed with status: 599 <unknown status code>`"},
    };
    // 204 and 299 carry no body here, so the signature is made over no bytes.
    const auto update = update_for("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The route carries only a status, so no body is served.
        site_->server.set_routes({{.path = "/archive.tar.gz", .status = c.status}});
        const auto outcome = run(update);
        ASSERT_TRUE(outcome.result);
        if (!c.failure) {
            ASSERT_TRUE(outcome.result->has_value()) << outcome.result->error().to_string();
            EXPECT_TRUE(outcome.result->value().empty());
            EXPECT_EQ(outcome.events, std::vector<std::string>{"finish"});
            continue;
        }
        ASSERT_FALSE(outcome.result->has_value());
        EXPECT_EQ(outcome.result->error().kind(), UpdateErrorKind::Network);
        EXPECT_EQ(outcome.result->error().to_string(), *c.failure);
        EXPECT_TRUE(outcome.events.empty());
    }
}

// An archive announced above the build's limit is refused before its body is read, and before any callback; the
// limit itself (the reading past it) is the HTTP client's and is tested there with a small one.
TEST_F(Download, AnArchiveAnnouncedAboveTheLimitFailsBeforeTheBody) {
    // The announced length is one past MAX_ARCHIVE_BYTES and the server would send forever. The
    // test can only end because the client refuses on the header.
    site_->server.set_routes({{.path = "/archive.tar.gz",
                               .headers = {{"Content-Length", std::to_string(MAX_ARCHIVE_BYTES + 1)}},
                               .endless = true}});
    const auto outcome = run(update_for(""));
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(outcome.result->has_value());
    EXPECT_EQ(outcome.result->error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_EQ(outcome.result->error().to_string(),
              "the response body is larger than " + std::to_string(MAX_ARCHIVE_BYTES) + " bytes");
    EXPECT_TRUE(outcome.events.empty());
}

// The first request has no Accept of its own and gets the default one. The second adds one in
// mixed case that must replace the default, so header names are matched without regard to case.
TEST_F(Download, AcceptHeaderAddedOnlyWhenAbsentAndTheUserAgent) {
    const auto archive = archive_of(1000);
    site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive}});
    auto update = update_for(archive);
    update.headers.insert("X-Release", "stable");
    ASSERT_TRUE(run(update).result->has_value());
    update.headers.insert("aCCEPT", "*/*;q=0.1");
    ASSERT_TRUE(run(update).result->has_value());

    // Both requests are recorded in the order they arrived.
    const auto requests = site_->server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/archive.tar.gz");
    EXPECT_EQ(requests[0].headers_named("Accept"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(requests[0].header("User-Agent"), std::string(UPDATER_USER_AGENT));
    EXPECT_EQ(requests[0].header("X-Release"), "stable");
    // headers_named returns every value, so a default sent alongside the caller's Accept would
    // show as a second entry.
    EXPECT_EQ(requests[1].headers_named("accept"), std::vector<std::string>{"*/*;q=0.1"});
}

TEST_F(Download, NoProxyBeatsAProxy) {
    const auto archive = archive_of(1000);
    site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive}});
    auto proxy = testnet::Proxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    auto update = update_for(archive);
    update.proxy = *url::Url::parse(proxy->url());

    // With no_proxy set, the configured proxy must see no tunnel at all.
    update.no_proxy = true;
    ASSERT_TRUE(run(update).result->has_value());
    EXPECT_TRUE(proxy->tunnels().empty());

    update.no_proxy = false;
    ASSERT_TRUE(run(update).result->has_value());
    // Without no_proxy, the proxy records one tunnel to the site's host and HTTPS port.
    EXPECT_EQ(proxy->tunnels(), std::vector<std::string>{"harlume.com:443"});
}

TEST_F(Download, ClientHookHasTheLastWordAndAnUnusableProxyFailsBeforeSending) {
    const auto archive = archive_of(1000);
    site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive}});
    auto update = update_for(archive);
    update.no_proxy = true;
    // The hook receives the builder and returns it; its user agent must replace UPDATER_USER_AGENT
    // on the request.
    update.configure_client = std::make_shared<const std::function<http::ClientBuilder(http::ClientBuilder)>>(
        [](http::ClientBuilder builder) {
            builder.user_agent("hooked");
            return builder;
        });
    ASSERT_TRUE(run(update).result->has_value());
    ASSERT_EQ(site_->server.requests().size(), 1u);
    EXPECT_EQ(site_->server.requests()[0].header("User-Agent"), "hooked");

    update.configure_client = nullptr;
    update.no_proxy = false;
    // An ftp proxy URL. The download must fail as an HttpClient error with no events, and the
    // request count must stay at the earlier one, so nothing reached the site.
    update.proxy = *url::Url::parse("ftp://127.0.0.1:21");
    const auto outcome = run(update);
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(outcome.result->has_value());
    EXPECT_EQ(outcome.result->error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_EQ(site_->server.requests().size(), 1u);
}

TEST_F(Download, ConnectionCutMidBodyReportsTheChunksThenFails) {
    const auto archive = archive_of(200'000);
    site_->server.set_routes(
        {{.path = "/archive.tar.gz", .body = archive, .chunk_size = 16384, .cut_after = std::size_t{100'000}}});
    const auto outcome = run(update_for(archive));
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(outcome.result->has_value());
    EXPECT_EQ(outcome.result->error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_FALSE(outcome.events.empty());
    EXPECT_LE(outcome.chunk_bytes, 100'000u);
    // Chunks up to the cut are reported, but finish never is.
    EXPECT_EQ(std::count(outcome.events.begin(), outcome.events.end(), "finish"), 0);
}

TEST_F(Download, AbandonedDownloadCallsNothingMoreAndEndsTheTransfer) {
    const auto archive = archive_of(200'000);
    // Small pieces: the whole body would take the server five seconds, far more than a busy machine takes to act on
    // the first chunk.
    site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive, .chunk_size = 4096, .chunk_delay = 100ms}});
    const auto update = update_for(archive);
    std::vector<std::string> events;
    asio::io_context io;
    asio::cancellation_signal abandon;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            (void)co_await download_update(
                update,
                [&](std::size_t, std::optional<std::uint64_t>) {
                    events.emplace_back("chunk");
                    // Terminal cancellation is emitted from inside the first chunk callback,
                    // through the slot bound to the spawned coroutine's completion token.
                    abandon.emit(asio::cancellation_type::terminal);
                },
                [&] { events.emplace_back("finish"); });
        },
        asio::bind_cancellation_slot(abandon.slot(), asio::detached));
    io.run_for(30s);

    // Exactly one event: after the cancellation neither another chunk nor finish is called.
    EXPECT_EQ(events, std::vector<std::string>{"chunk"});
    // The one connection must end closed by the client with less than the whole body sent, so the
    // transfer was torn down rather than drained.
    EXPECT_TRUE(site_->server.wait_until([](const auto& connections) {
        return connections.size() == 1 && connections[0].ending == testnet::Connection::Ending::ClientClosed;
    }));
    EXPECT_LT(site_->server.connections().at(0).body_bytes_sent, archive.size());
}

// Both signature algorithms (the pre-hashed one's digest is made while the body arrives); a change in the last
// byte is found, and reported only after the whole body.
TEST_F(Download, BadSignatureReportedAfterTheWholeBody) {
    const auto archive = archive_of(300'000);
    auto changed = archive;
    // Only the lowest bit of the last byte changes, so any difference can only show at the very
    // end of the body.
    changed.back() ^= 1;
    for (const auto algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
        SCOPED_TRACE(algorithm == SignatureAlgorithm::Prehashed ? "pre-hashed" : "legacy");
        const auto update = update_for(archive, algorithm);
        site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive}});
        // The unchanged run proves that the key, the signature and the route are fine, so the
        // failure below comes only from the changed byte.
        const auto good = run(update);
        ASSERT_TRUE(good.result);
        ASSERT_TRUE(good.result->has_value()) << good.result->error().to_string();
        EXPECT_EQ(std::string(good.result->value().begin(), good.result->value().end()), archive);

        site_->server.set_routes({{.path = "/archive.tar.gz", .body = changed}});
        const auto outcome = run(update);
        ASSERT_TRUE(outcome.result);
        ASSERT_FALSE(outcome.result->has_value());
        EXPECT_EQ(outcome.result->error().to_string(), "The signature verification failed");
        // Every byte is counted and finish is called before the failure is returned.
        EXPECT_EQ(outcome.chunk_bytes, changed.size());
        EXPECT_EQ(outcome.events.back(), "finish");
    }
}

// TMPDIR names another folder until the handle goes (the download keeps its body in the system's temporary folder).
class TemporaryFolderSetting {
public:
    // The previous TMPDIR, if any, is saved first. The last setenv argument, 1, replaces an
    // existing value.
    explicit TemporaryFolderSetting(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    // Restores the saved value, or removes the variable when none was set before.
    ~TemporaryFolderSetting() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    // Empty when TMPDIR was not set at construction.
    std::optional<std::string> old_;
};

// A disk that fills up under the download fails it with the system's reason, before `on_finish`, and leaves
// nothing behind.
TEST_F(Download, FullDiskFailsTheDownloadAndLeavesNothing) {
    // A 256 KiB tmpfs against a 1,000,000-byte archive, so the body runs out of space part way
    // through.
    const SmallTmpfs small("256k");
    ASSERT_EQ(small.problem(), "");
    const auto archive = archive_of(1'000'000);
    site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive}});
    const auto update = update_for(archive);
    // Declared after small, so it is destroyed first and TMPDIR is restored before the tmpfs is
    // unmounted.
    const TemporaryFolderSetting tmpdir(small.path());
    const auto outcome = run(update);
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(outcome.result->has_value());
    EXPECT_EQ(outcome.result->error().kind(), UpdateErrorKind::Io);
    EXPECT_EQ(outcome.result->error().to_string(),
              "the update archive could not be written to " + small.path().string() + ": No space left on device");
    // Some chunks are reported before the failure, but finish never is.
    EXPECT_FALSE(outcome.events.empty());
    EXPECT_EQ(std::count(outcome.events.begin(), outcome.events.end(), "finish"), 0);
    EXPECT_TRUE(is_empty_folder(small.path()));
    EXPECT_TRUE(small.unused());
}

// The resident anonymous memory of this process (what only the OOM killer can take back without swap), in bytes.
std::size_t anonymous_memory() {
    // Reads the RssAnon line, whose value after the eight-character label is in kB. stoul skips
    // the blanks and stops at " kB": for example, "RssAnon:    2048 kB" gives 2,097,152. An
    // unreadable file or a missing line gives 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8)) * 1024;
    }
    return 0;
}

// The body never goes through anonymous memory, neither while it arrives nor once it is handed over: memory
// pressure can write it out and drop it.
TEST_F(Download, TheArchiveStaysOutOfAnonymousMemory) {
    // Under a sanitizer its own allocations swamp the figure, so the test is skipped.
    if (!harlume::testing::PEAK_MEMORY_MEANINGFUL) GTEST_SKIP() << "the sanitizer's own memory hides the figure";
    // 48 MiB archive.
    constexpr std::size_t kSize = std::size_t{48} << 20;
    const testnet::TempDir folder;
    const auto archive_file = folder.path() / "archive.tar.gz";
    // The archive string lives only inside this lambda, so its 48 MiB are freed before the
    // baseline is taken.
    const auto update = [&] {
        const auto archive = archive_of(kSize);
        harlume::testing::write_file(archive_file, archive);
        return update_for(archive);
    }();
    // The server sends from the file in 1 MiB pieces, so the test keeps no copy of the body in
    // memory.
    site_->server.set_routes({{.path = "/archive.tar.gz", .body_file = archive_file, .chunk_size = 1 << 20}});
    const std::size_t before = anonymous_memory();
    std::size_t most = before;
    std::optional<std::expected<ArchiveBytes, UpdateError>> result;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Memory is sampled at every chunk while the body arrives; no finish callback is
            // given.
            result = co_await download_update(
                update, [&](std::size_t, std::optional<std::uint64_t>) { most = std::max(most, anonymous_memory()); },
                nullptr);
        },
        asio::detached);
    io.run_for(120s);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ((*result)->size(), kSize);
    // Sampled once more after the bytes are handed over.
    most = std::max(most, anonymous_memory());
    // Growth must stay under a quarter of the archive, 12 MiB, so a copy of the body held in
    // anonymous memory fails the test. most starts at before, so the subtraction cannot wrap.
    EXPECT_LT(most - before, kSize / 4) << "anonymous memory grew by " << ((most - before) >> 20) << " MiB";
}

// An application bundle in a folder of the test, and an update archive (tar.gz) of a newer one.
class DownloadAndInstall : public Download {
protected:
    void SetUp() override {
        Download::SetUp();
        // When the base fixture skipped or failed, site_ may be empty, so nothing else is set up.
        if (IsSkipped() || HasFatalFailure()) return;
        // The installed bundle's program says "old program" and the staged newer bundle's says
        // "new program".
        std::filesystem::create_directories(bundle() / "Contents/MacOS");
        harlume::testing::write_file(bundle() / "Contents/MacOS/harlume", "old program");
        std::filesystem::create_directories(folder_.path() / "stage/Harlume.app/Contents/MacOS");
        harlume::testing::write_file(folder_.path() / "stage/Harlume.app/Contents/MacOS/harlume", "new program");
        harlume::testing::put_main_program(folder_.path() / "stage/Harlume.app");
        // The bundle sits at the top of the tar.gz. Its bytes are read back to be served and
        // signed.
        harlume::testing::run_checked({"tar", "-czf", (folder_.path() / "update.tar.gz").string(), "-C",
                                       (folder_.path() / "stage").string(), "Harlume.app"});
        archive_ = harlume::testing::read_file(folder_.path() / "update.tar.gz");
        site_->server.set_routes({{.path = "/archive.tar.gz", .body = archive_}});
    }

    [[nodiscard]] std::filesystem::path bundle() const { return folder_.path() / "Applications/Harlume.app"; }
    [[nodiscard]] std::string installed_program() const {
        return harlume::testing::read_file(bundle() / "Contents/MacOS/harlume");
    }
    [[nodiscard]] Update update_of(std::string_view signed_bytes) const {
        auto update = update_for(signed_bytes);
        // Installing goes to the test's installed bundle.
        update.extract_path = bundle();
        // The main-thread hook runs each task inline and reports success.
        update.run_on_main_thread = std::make_shared<const std::function<quarn::Result<>(std::function<void()>)>>(
            [](std::function<void()> task) -> quarn::Result<> {
                task();
                return {};
            });
        return update;
    }

    testnet::TempDir folder_;
    std::string archive_;
};

TEST_F(DownloadAndInstall, InstallsTheVerifiedDownload) {
    // The full flow: download, verify against the served bytes, then install.
    const auto update = update_of(archive_);
    std::optional<std::expected<void, UpdateError>> result;
    std::vector<std::string> events;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await download_and_install(
                update, [&](std::size_t, std::optional<std::uint64_t>) { events.emplace_back("chunk"); },
                [&] { events.emplace_back("finish"); });
        },
        asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(installed_program(), "new program");
    // finish is the last event, so no chunk is reported after it during install.
    EXPECT_EQ(events.back(), "finish");
}

TEST_F(DownloadAndInstall, InstallUpdateRefusesBytesOfAnotherRelease) {
    // The signature is over other bytes, so install_update must refuse the archive and leave the
    // old program in place.
    const auto update = update_of("another release");
    const auto installed = install_update(update, bytes_of(archive_));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(), "The signature verification failed");
    EXPECT_EQ(installed_program(), "old program");

    // The same bytes with a matching signature then install the new program.
    const auto verified = update_of(archive_);
    ASSERT_TRUE(install_update(verified, bytes_of(archive_)));
    EXPECT_EQ(installed_program(), "new program");
}

}  // namespace
}  // namespace harlume::updates::engine
