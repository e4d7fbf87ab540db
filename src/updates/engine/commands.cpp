/*
 * Answers the updater's page commands: check, download, download_and_install and install.
 * updater_invoke_handler decodes each call's arguments at once and rejects bad ones immediately.
 * Otherwise it starts a detached coroutine on the runtime that does the work and resolves or
 * rejects the call. State passes between commands through the resource table: check stores an
 * UpdateResource and returns its rid, download stores DownloadedBytes, and install takes both
 * rids, so install needs a check and a download first. Download progress reaches the page's
 * channel as JSON event text.
 */
#include "updates/engine/commands.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/http/http.h"
#include "base/runtime/runtime.h"
#include "base/time/rfc3339.h"
#include "quarn/channel.h"
#include "quarn/resources.h"
#include "updates/engine/check.h"
#include "updates/engine/download.h"
#include "updates/engine/install.h"

namespace harlume::updates::engine {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Json = nlohmann::ordered_json;

constexpr std::string_view BAD_HEADER_NAME = "invalid HTTP header name";
constexpr std::string_view BAD_HEADER_VALUE = "failed to parse header value";

// What every command keeps of its call once the framework's Invoke is gone.
struct Call {
    quarn::AppHandle app;
    std::shared_ptr<quarn::ResourceTable> resources;
    quarn::InvokeResolver resolver;

    // Errors reach the page as their text in a JSON string.
    void fail(const UpdateError& error) const { resolver.reject(Json(error.to_string())); }
};

struct CheckArgs {
    std::optional<Pairs> headers;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target;
};

struct DownloadArgs {
    quarn::ResourceId rid = 0;
    std::optional<quarn::Channel> on_event;
    std::optional<Pairs> headers;
    std::optional<std::uint64_t> timeout;
};

struct InstallArgs {
    quarn::ResourceId update_rid = 0;
    quarn::ResourceId bytes_rid = 0;
};

// Clamps to the largest count the duration can hold, so a huge u64 from the page does not wrap to
// a negative time.
std::chrono::milliseconds milliseconds_of(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(value, max)));
}

// Every decoder takes the keys in the command's order and stops at the first bad one, with the framework's text.
template <class T>
bool take(quarn::Result<T> decoded, T& into, std::optional<quarn::Error>& error) {
    // Once an error is held, later results are dropped unread. Every decoder still runs, but the
    // first failing key's error is the one returned.
    if (error) return false;
    if (!decoded) {
        error = std::move(decoded.error());
        return false;
    }
    into = std::move(*decoded);
    return true;
}

std::expected<CheckArgs, quarn::Error> decode_check(const quarn::Invoke& invoke) {
    CheckArgs args;
    std::optional<quarn::Error> error;
    take(invoke.optional_string_pairs_arg("headers"), args.headers, error);
    take(invoke.optional_u64_arg("timeout"), args.timeout, error);
    take(invoke.optional_string_arg("proxy"), args.proxy, error);
    take(invoke.optional_string_arg("target"), args.target, error);
    if (error) return std::unexpected(std::move(*error));
    return args;
}

std::expected<DownloadArgs, quarn::Error> decode_download(const quarn::Invoke& invoke, bool with_restart_flag) {
    DownloadArgs args;
    std::optional<quarn::Error> error;
    take(invoke.u32_arg("rid"), args.rid, error);
    if (!error) {
        // The channel is required, and it is decoded only when rid decoded cleanly.
        auto channel = invoke.channel_arg("onEvent");
        if (channel) {
            args.on_event.emplace(std::move(*channel));
        } else {
            error = std::move(channel.error());
        }
    }
    take(invoke.optional_string_pairs_arg("headers"), args.headers, error);
    take(invoke.optional_u64_arg("timeout"), args.timeout, error);
    // Decoded for the page's sake; neither command restarts the application.
    std::optional<bool> restart_after_install;
    if (with_restart_flag) take(invoke.optional_bool_arg("restartAfterInstall"), restart_after_install, error);
    if (error) return std::unexpected(std::move(*error));
    return args;
}

std::expected<InstallArgs, quarn::Error> decode_install(const quarn::Invoke& invoke) {
    InstallArgs args;
    std::optional<quarn::Error> error;
    take(invoke.u32_arg("updateRid"), args.update_rid, error);
    take(invoke.u32_arg("bytesRid"), args.bytes_rid, error);
    std::optional<bool> restart_after_install;
    take(invoke.optional_bool_arg("restartAfterInstall"), restart_after_install, error);
    if (error) return std::unexpected(std::move(*error));
    return args;
}

// ---- check ----

std::expected<Json, UpdateError> metadata_of(quarn::ResourceTable& resources, Update update) {
    // The date is formatted before the record is stored, so a formatting failure leaves no
    // resource behind.
    Json date = nullptr;
    if (update.date) {
        auto text = rfc3339::format(*update.date);
        if (!text) return std::unexpected(UpdateError::date_format());
        date = std::move(*text);
    }
    Json metadata = Json::object();
    // The page's fields are copied out before the Update is moved into the resource table.
    Json current_version = update.current_version;
    Json version = update.version;
    Json body = update.body ? Json(*update.body) : Json(nullptr);
    Json raw_json = update.raw_json;
    const auto rid = resources.add(std::make_shared<UpdateResource>(UpdateResource{std::move(update)}));
    // The page passes this rid back later as rid or updateRid.
    metadata["rid"] = rid;
    metadata["currentVersion"] = std::move(current_version);
    metadata["version"] = std::move(version);
    metadata["date"] = std::move(date);
    metadata["body"] = std::move(body);
    metadata["rawJson"] = std::move(raw_json);
    return metadata;
}

asio::awaitable<void> run_check(Call call, CheckArgs args) {
    // Starts from the builder held in the app state. Page headers replace same-named ones one at a
    // time, and the first invalid name or value ends the call with an Http error.
    UpdateBuilder builder = builder_from_state(call.app);
    if (args.headers) {
        for (auto& [name, value] : *args.headers) {
            if (!http::valid_header_name(name)) co_return call.fail(UpdateError::http(std::string(BAD_HEADER_NAME)));
            if (!http::valid_header_value(value)) {
                co_return call.fail(UpdateError::http(std::string(BAD_HEADER_VALUE)));
            }
            builder.headers.replace(std::move(name), std::move(value));
        }
    }
    if (args.timeout) builder.timeout = milliseconds_of(*args.timeout);
    if (args.proxy) {
        auto proxy = url::Url::parse(*args.proxy);
        if (!proxy) co_return call.fail(UpdateError::url_parse(std::move(proxy.error())));
        builder.proxy = std::move(*proxy);
    }
    if (args.target) builder.target = std::move(args.target);

    auto updater = build_updater(std::move(builder));
    if (!updater) co_return call.fail(updater.error());
    auto found = co_await check_release(std::move(*updater));
    if (!found) co_return call.fail(found.error());
    // No update resolves with null and stores nothing.
    if (!*found) co_return call.resolver.resolve(nullptr);
    auto metadata = metadata_of(*call.resources, std::move(**found));
    if (!metadata) co_return call.fail(metadata.error());
    call.resolver.resolve(*metadata);
}

// ---- download, download_and_install ----

// The record as this download uses it: the page's headers (a new map) and time limit applied to a private copy.
std::expected<Update, UpdateError> download_copy(const Update& stored, const DownloadArgs& args) {
    // Unlike check, page headers here replace the stored set as a whole rather than name by name.
    // The stored record itself stays unchanged for later calls.
    Update update = stored;
    if (args.headers) {
        http::HeaderMap headers;
        for (const auto& [name, value] : *args.headers) {
            if (!http::valid_header_name(name)) return std::unexpected(UpdateError::invalid_header_name());
            if (!http::valid_header_value(value)) return std::unexpected(UpdateError::invalid_header_value());
            headers.insert(name, value);
        }
        update.headers = std::move(headers);
    }
    if (args.timeout) update.timeout = milliseconds_of(*args.timeout);
    return update;
}

// The download with its events on the page's channel; a failed send is ignored and the download goes on.
asio::awaitable<std::expected<ArchiveBytes, UpdateError>> download_with_events(
    const Update& update, const quarn::Channel& channel) {
    // The first chunk sends Started with the content length before its own Progress event; later
    // chunks send only Progress. Chunks of 6 and 4 bytes give Started, Progress 6, Progress 4.
    bool started = true;
    co_return co_await download_update(
        update,
        [&](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
            if (std::exchange(started, false)) (void)channel.send_text(download_started_event(content_length));
            (void)channel.send_text(download_progress_event(chunk_length));
        },
        [&] { (void)channel.send_text(download_finished_event()); });
}

asio::awaitable<void> run_download(Call call, DownloadArgs args, bool install) {
    auto stored = call.resources->get<UpdateResource>(args.rid);
    if (!stored) co_return call.fail(UpdateError::framework(std::move(stored.error())));
    auto update = download_copy((*stored)->update, args);
    if (!update) co_return call.fail(update.error());

    // on_event is set here, because decode_download fails without the channel.
    auto bytes = co_await download_with_events(*update, *args.on_event);
    if (!bytes) co_return call.fail(bytes.error());
    // A plain download stores the bytes and answers with their rid for a later install.
    if (!install) {
        const auto rid = call.resources->add(std::make_shared<DownloadedBytes>(DownloadedBytes{std::move(*bytes)}));
        co_return call.resolver.resolve(rid);
    }
    // The bytes were verified by the download; they are installed as they are.
    if (auto installed = install_macos_bundle(*update, *bytes); !installed) co_return call.fail(installed.error());
    call.resolver.resolve(nullptr);
}

// ---- install ----

asio::awaitable<void> run_install(Call call, InstallArgs args) {
    // Both resources must exist with the right types. The update record stays in the table after
    // installing; only the bytes are closed, and the result of that close is ignored.
    auto stored = call.resources->get<UpdateResource>(args.update_rid);
    if (!stored) co_return call.fail(UpdateError::framework(std::move(stored.error())));
    auto bytes = call.resources->get<DownloadedBytes>(args.bytes_rid);
    if (!bytes) co_return call.fail(UpdateError::framework(std::move(bytes.error())));
    if (auto installed = install_update((*stored)->update, (*bytes)->bytes); !installed) {
        co_return call.fail(installed.error());
    }
    (void)call.resources->close(args.bytes_rid);
    call.resolver.resolve(nullptr);
}

// Runs a command's task and answers its call when an exception escapes the task: the exception's text, also written
// to standard error (an answer given before is not replaced).
asio::awaitable<void> answered(std::string command, quarn::InvokeResolver resolver, asio::awaitable<void> task) {
    // The task is awaited inside try, so any exception, std::exception or not, is caught here and
    // turned into a rejection.
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const auto text = runtime::describe_exception(failure);
    std::fprintf(stderr, "updater command %s failed: %s\n", command.c_str(), text.c_str());
    resolver.reject(Json(text));
}

// Starts `task` detached on the runtime; the call is answered by the task, or for it when the task throws.
void start(const Call& call, const std::string& command, asio::awaitable<void> task) {
    // The resolver is copied into the wrapper, so it can still answer after the handler has
    // returned.
    runtime::global().spawn(answered(command, call.resolver, std::move(task)));
}

}  // namespace

std::string download_started_event(std::optional<std::uint64_t> content_length) {
    // With no length the value is null: {"event":"Started","data":{"contentLength":null}}.
    return R"({"event":"Started","data":{"contentLength":)" +
           (content_length ? std::to_string(*content_length) : std::string("null")) + "}}";
}

std::string download_progress_event(std::uint64_t chunk_length) {
    return R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(chunk_length) + "}}";
}

std::string download_finished_event() { return R"({"event":"Finished"})"; }

// Returns false only for a command it does not handle; every other outcome, argument errors
// included, counts as handled.
bool updater_invoke_handler(const quarn::Invoke& invoke) {
    const std::string& command = invoke.command();
    const bool download = command == "download";
    const bool download_and_install = command == "download_and_install";
    if (command != "check" && command != "install" && !download && !download_and_install) return false;

    const auto reject = [&](const quarn::Error& error) { invoke.reject(Json(error.message)); };
    auto resources = invoke.resources();
    // Without the resource table no command can run, so the call is rejected before any argument
    // is decoded.
    if (!resources) {
        reject(resources.error());
        return true;
    }
    Call call{invoke.app(), std::move(*resources), invoke.resolver()};
    if (command == "check") {
        auto args = decode_check(invoke);
        if (!args) {
            reject(args.error());
        } else {
            start(call, command, run_check(call, std::move(*args)));
        }
    } else if (download || download_and_install) {
        // The restart flag is read only for download_and_install.
        auto args = decode_download(invoke, download_and_install);
        if (!args) {
            reject(args.error());
        } else {
            start(call, command, run_download(call, std::move(*args), download_and_install));
        }
    } else {
        auto args = decode_install(invoke);
        if (!args) {
            reject(args.error());
        } else {
            start(call, command, run_install(call, *args));
        }
    }
    return true;
}

}  // namespace harlume::updates::engine
