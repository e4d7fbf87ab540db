/*
 * Downloads an update archive over HTTP, checks its signature and hands it to the bundle install.
 * download_update builds a client from the update's settings, sends a GET, turns a status outside
 * 200 to 299 into a Network error, and streams the body chunk by chunk into an ArchiveBody that
 * hashes it with the update's hasher. Once the body is finished, the signature is checked against
 * the bytes and the digest, if there is one. install_update verifies bytes it is handed, while
 * download_and_install passes downloaded bytes straight to the install because download_update has
 * already checked them.
 */
#include "updates/engine/download.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/http/http.h"
#include "updates/engine/archive_body.h"
#include "updates/engine/check.h"
#include "updates/engine/install.h"
#include "updates/engine/signature.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {
namespace {

// Prefix of the Network error message; for status 404 the whole text reads "Download request
// failed with status: 404 Not Found".
constexpr std::string_view kStatusFailure = "Download request failed with status: ";

// Standard reason phrases for the codes listed; any other code, such as 306 or 599, falls to the
// default text.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// The client settings in their fixed order; the update's own hook has the last word.
http::ClientBuilder client_settings(const Update& update) {
    http::ClientBuilder builder;
    builder.user_agent(std::string(UPDATER_USER_AGENT));
    // The two certificate and hostname relaxations are set only when the config asks for them;
    // otherwise the builder keeps its defaults.
    if (update.config.dangerous_accept_invalid_certs) {
        builder.danger_accept_invalid_certs(true);
    }
    if (update.config.dangerous_accept_invalid_hostnames) {
        builder.danger_accept_invalid_hostnames(true);
    }
    if (update.timeout) {
        // duration_cast truncates toward zero, so a timeout of 1500 microseconds becomes 1 ms.
        builder.timeout(std::chrono::duration_cast<std::chrono::milliseconds>(*update.timeout));
    }
    // no_proxy wins: when both it and a proxy are set, the proxy is ignored.
    if (update.no_proxy) {
        builder.no_proxy();
    } else if (update.proxy) {
        builder.proxy(*update.proxy);
    }
    // The hook must be present and non-empty; it takes the builder by move and returns the one
    // used, so it can override every setting above.
    if (update.configure_client && *update.configure_client) {
        builder = (*update.configure_client)(std::move(builder));
    }
    return builder;
}

std::unexpected<UpdateError> client_error(const http::Error& error) {
    // Goes through UpdateError's http::Error constructor, which gives the HttpClient kind and
    // keeps only the error's text.
    return std::unexpected(UpdateError(error));
}

// Where the body may be kept: the system's temporary folder, else the folder the install unpacks next to.
std::vector<std::filesystem::path> archive_folders(const Update& update) {
    // The temporary folder is always listed first; the extract path's parent is added only when an
    // extract path is set.
    std::vector<std::filesystem::path> folders{system_temp_dir()};
    if (!update.extract_path.empty()) {
        folders.push_back(update.extract_path.parent_path());
    }
    return folders;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    // Any byte outside space to tilde, other than a tab, ends the parse at once; "12\n" reports no
    // length.
    const bool visible = std::ranges::all_of(value, [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
    if (!visible) {
        return std::nullopt;
    }
    // Only one '+' is dropped; "++5" leaves "+5", which fails the digit check.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
    }
    // Catches "" and a lone "+", and rejects '-' and any tab that passed the first check, so
    // "\t12" reports no length.
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    // Leading zeros are accepted ("007" gives 7); a value above 2^64 - 1 makes from_chars report
    // out of range, which gives nullopt.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc{} || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return length;
}

// For example 200 gives "200 OK" and 599 gives "599 <unknown status code>".
std::string status_text(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

asio::awaitable<std::expected<ArchiveBytes, UpdateError>> download_update(
    const Update& update, ChunkCallback on_chunk, FinishCallback on_finish) {
    // A copy, so the caller's record is left unchanged; Accept is added only when the caller did
    // not set one.
    auto headers = update.headers;
    if (!headers.contains("Accept")) {
        headers.insert("Accept", std::string(kArchiveAccept));
    }

    // A client that cannot be built fails before any request is sent.
    const auto client = client_settings(update).build();
    if (!client) {
        co_return client_error(client.error());
    }
    auto response = co_await client->get(update.download_url, std::move(headers));
    if (!response) {
        co_return client_error(response.error());
    }
    // A 1xx or 3xx response that reaches this point is also an error.
    if (response->status() < 200 || response->status() > 299) {
        co_return std::unexpected(
            UpdateError::network(std::string(kStatusFailure) + status_text(response->status())));
    }
    // The limit is set before the first chunk is read, so it covers the whole body.
    if (auto limited = response->limit_body(MAX_ARCHIVE_BYTES); !limited) {
        co_return client_error(limited.error());
    }

    std::optional<std::uint64_t> content_length;
    // A missing or unparsable header leaves the length empty; the same value goes to every chunk
    // callback.
    if (const auto value = response->headers().get("Content-Length")) {
        content_length = parse_content_length(*value);
    }

    auto body = ArchiveBody::create(archive_folders(update), update_hasher(update));
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    for (;;) {
        // The result is an error, an empty value at the end of the body, or the next chunk.
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
            co_return client_error(chunk.error());
        }
        if (!*chunk) {
            break;
        }
        // Progress is reported before the append, so a chunk that then fails to append has already
        // been counted.
        if (on_chunk) {
            on_chunk((*chunk)->size(), content_length);
        }
        if (auto appended = body->append(**chunk); !appended) {
            co_return std::unexpected(std::move(appended.error()));
        }
        // Once its bytes are appended, the chunk's buffer is handed back to the response.
        response->recycle(std::move(**chunk));
    }
    // Runs only after the whole body has been read without error. It runs before finish() and
    // verification, so a download that later fails those checks has still reported completion.
    if (on_finish) {
        on_finish();
    }

    auto finished = body->finish();
    if (!finished) {
        co_return std::unexpected(std::move(finished.error()));
    }
    // Null when the body produced no digest; the verifier then gets only the bytes.
    const minisign::DataDigest* digest = finished->digest ? &*finished->digest : nullptr;
    if (auto verified = verify_update_signature(update, finished->bytes, digest); !verified) {
        co_return std::unexpected(std::move(verified.error()));
    }
    co_return std::move(finished->bytes);
}

std::expected<void, UpdateError> install_update(const Update& update, std::span<const std::uint8_t> archive) {
    // The bytes come from the caller, so they are checked here before anything is installed.
    if (auto verified = verify_update_signature(update, archive); !verified) {
        return verified;
    }
    return install_macos_bundle(update, archive);
}

asio::awaitable<std::expected<void, UpdateError>> download_and_install(const Update& update, ChunkCallback on_chunk,
                                                                       FinishCallback on_finish) {
    auto archive = co_await download_update(update, std::move(on_chunk), std::move(on_finish));
    if (!archive) {
        co_return std::unexpected(std::move(archive.error()));
    }
    // download_update has verified the bytes already.
    co_return install_macos_bundle(update, *archive);
}

}  // namespace harlume::updates::engine
