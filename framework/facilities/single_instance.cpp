#include "quarn/facilities/single_instance.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/runtime/runtime.h"
#include "quarn/error.h"
#include "single_instance_socket.h"

namespace quarn::single_instance {
namespace {

using Acceptor = asio::local::stream_protocol::acceptor;
using Connection = asio::local::stream_protocol::socket;

std::string current_directory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return {};  // e.g. the directory was removed: send none
        buffer.resize(buffer.size() * 2);
    }
}

// Hands this launch's working directory and arguments to the first instance and ends the process.
[[noreturn]] void hand_over_and_exit(facilities::UniqueFd connection) {
    auto args = current_arguments();
    // The first instance has the say now; a write failure changes nothing for this launch.
    (void)send_all(connection.get(), encode_message(current_directory(), args));
    connection.reset();
    // _Exit, not exit: the application is only half built, and other threads (the event loop's, the runtime's)
    // may be running; static destructors and exit handlers would run under their feet. Nothing of this launch needs
    // clean-up but the standard streams.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

struct Listener {
    Listener(asio::any_io_executor executor, std::weak_ptr<detail::AppInner> owner, Callback on_message,
             std::chrono::steady_clock::duration limit)
        : acceptor(asio::make_strand(executor)),
          connections(executor),
          deliveries(asio::make_strand(executor)),
          app(std::move(owner)),
          callback(std::move(on_message)),
          read_limit(limit) {}
    Acceptor acceptor;
    asio::any_io_executor connections;  // each accepted connection gets a strand of its own on it
    asio::strand<asio::any_io_executor> deliveries;  // the callback sees one message at a time, in turn
    std::weak_ptr<detail::AppInner> app;  // weak: the listener must not keep the application alive
    Callback callback;
    std::chrono::steady_clock::duration read_limit;
};

// A fault is never only the end of a task: it ends the program.
[[noreturn]] void fatal_from(std::string_view message, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        fatal(message, thrown.what());
    } catch (...) {
        fatal(message, "unknown exception");
    }
}

void end_on_exception(const std::exception_ptr& error) {
    if (error) fatal_from("single-instance listener failed", error);
}

// Hands a launch's message to the callback, in turn with the others. It goes by way of the main thread's event loop,
// which runs tasks only once the application is set up: a launch heard while this instance is still starting is
// answered when its windows exist. The callback itself runs back on the runtime.
void deliver(const std::shared_ptr<Listener>& listener, Message message) {
    auto owner = listener->app.lock();
    if (!owner) return;
    // noexcept: nothing unwinds into Asio's loop.
    auto call = [listener, message = std::move(message)]() mutable noexcept {
        auto app = listener->app.lock();
        if (!app) return;
        try {
            listener->callback(AppHandle(std::move(app)), std::move(message.args), std::move(message.cwd));
        } catch (...) {
            fatal_from("single-instance callback failed", std::current_exception());
        }
    };
    // When the loop has ended, the program is ending too: nothing to bring forward.
    (void)AppHandle(std::move(owner)).run_on_main_thread([listener, call = std::move(call)]() mutable {
        asio::post(listener->deliveries, std::move(call));
    });
}

// Reads the rest of a connection without keeping it: the error that ended it (end of file for a clean end).
asio::awaitable<std::error_code> discard_rest(Connection& peer) {
    std::array<char, 8 * 1024> sink{};
    for (;;) {
        std::error_code error;
        co_await peer.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return error;
    }
}

// Reads one launch's message and hands it to the callback; a message that does not end in time is dropped.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener, Connection peer) {
    using namespace asio::experimental::awaitable_operators;
    if (peer_uid(peer.native_handle()) != ::geteuid()) co_return;  // another user's message is ignored

    std::string bytes;
    std::error_code read_error;
    std::error_code timer_error;
    asio::steady_timer deadline(peer.get_executor(), listener->read_limit);
    auto first = co_await (asio::async_read(peer, asio::dynamic_buffer(bytes, kMaxMessage + 1),
                                            asio::redirect_error(asio::use_awaitable, read_error)) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() != 0) co_return;  // out of time
    // Only the end of the stream ends a message.
    if (read_error == asio::error::eof && bytes.size() <= kMaxMessage) {
        deliver(listener, decode_message(bytes));
        co_return;
    }
    if (read_error || bytes.size() <= kMaxMessage) co_return;

    // Too long to keep, but still a launch: once it ends, the callback hears of it without its contents.
    bytes = std::string();
    auto rest = co_await (discard_rest(peer) ||
                          deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (rest.index() != 0 || std::get<0>(rest) != asio::error::eof) co_return;
    deliver(listener, Message{});
}

asio::awaitable<void> listen(std::shared_ptr<Listener> listener) {
    for (;;) {
        std::error_code error;
        Connection peer = co_await listener->acceptor.async_accept(asio::make_strand(listener->connections),
                                                                   asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
        if (error) {
            // Out of descriptors and the like: give the system a moment instead of spinning.
            co_await runtime::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Served on its own, so that a launch that stalls holds up no other.
        auto strand = peer.get_executor();
        asio::co_spawn(strand, serve(listener, std::move(peer)), end_on_exception);
    }
}

class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(Callback callback, runtime::Runtime* tasks, std::chrono::steady_clock::duration read_limit)
        : callback_(std::move(callback)), tasks_(tasks), read_limit_(read_limit) {}
    ~SingleInstancePlugin() override { stop_listening(); }

    [[nodiscard]] std::string_view name() const override { return kPluginName; }

    [[nodiscard]] Result<> initialize(const AppHandle& app, const nlohmann::json& /*config*/) override {
        path_ = socket_path(app.config().identifier);
        Claim claimed = claim(path_);
        switch (claimed.role) {
            case Role::Secondary:
                hand_over_and_exit(std::move(claimed.socket));
            case Role::Unguarded:
                return {};
            case Role::Primary:
                break;
        }
        runtime::Runtime& tasks = tasks_ ? *tasks_ : runtime::global();
        // The acceptor is touched by the listening task and by the close at exit: its strand keeps them apart.
        auto listener = std::make_shared<Listener>(tasks.executor(), app.inner(), callback_, read_limit_);
        std::error_code error;
        listener->acceptor.assign(asio::local::stream_protocol(), claimed.socket.get(), error);
        if (error) {
            remove_if_same(path_, claimed.file);
            return {};
        }
        (void)claimed.socket.release();  // the acceptor owns it now
        file_ = claimed.file;
        listener_ = listener;
        auto strand = listener->acceptor.get_executor();
        asio::co_spawn(strand, listen(std::move(listener)), end_on_exception);
        return {};
    }

    void on_event(const AppHandle& /*app*/, const RunEvent& event) override {
        if (!std::holds_alternative<RunEventExit>(event)) return;
        stop_listening();
    }

private:
    void stop_listening() {
        auto listener = std::exchange(listener_, nullptr);
        if (!listener) return;
        remove_if_same(path_, file_);
        // Closing the acceptor on its strand ends the listening task.
        asio::post(listener->acceptor.get_executor(), [listener] {
            std::error_code ignored;
            listener->acceptor.close(ignored);
        });
    }

    Callback callback_;
    runtime::Runtime* tasks_;
    std::chrono::steady_clock::duration read_limit_;
    std::string path_;
    SocketFile file_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Callback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback), nullptr, kReadLimit);
}

std::unique_ptr<Plugin> plugin(Callback callback, runtime::Runtime& tasks,
                               std::chrono::steady_clock::duration read_limit) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback), &tasks, read_limit);
}

}  // namespace quarn::single_instance
