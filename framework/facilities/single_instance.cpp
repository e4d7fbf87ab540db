#include "quarn/facilities/single_instance.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/runtime/runtime.h"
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
    Listener(asio::any_io_executor executor, std::weak_ptr<detail::AppInner> owner, Callback on_message)
        : acceptor(std::move(executor)), app(std::move(owner)), callback(std::move(on_message)) {}
    Acceptor acceptor;
    std::weak_ptr<detail::AppInner> app;  // weak: the listener must not keep the application alive
    Callback callback;
};

asio::awaitable<void> listen(std::shared_ptr<Listener> listener) {
    for (;;) {
        std::error_code error;
        Connection peer = co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
        if (error) {
            // Out of descriptors and the like: give the system a moment instead of spinning.
            co_await runtime::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (peer_uid(peer.native_handle()) != ::geteuid()) continue;  // another user's message is ignored

        std::string bytes;
        co_await asio::async_read(peer, asio::dynamic_buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
        if (error && error != asio::error::eof) continue;
        peer.close(error);

        auto owner = listener->app.lock();
        if (!owner) co_return;
        auto message = decode_message(bytes);
        try {
            listener->callback(AppHandle(std::move(owner)), std::move(message.args), std::move(message.cwd));
        } catch (...) {
            // The application's handler failed for this message; the next launch still deserves an answer.
        }
    }
}

class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(Callback callback, runtime::Runtime* tasks) : callback_(std::move(callback)), tasks_(tasks) {}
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
        // The acceptor is touched by the listening task and by the close at exit: a strand keeps them apart.
        auto listener = std::make_shared<Listener>(asio::make_strand(tasks.executor()), app.inner(), callback_);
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
        asio::co_spawn(strand, listen(std::move(listener)), asio::detached);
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
    std::string path_;
    SocketFile file_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Callback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback), nullptr);
}

std::unique_ptr<Plugin> plugin(Callback callback, runtime::Runtime& tasks) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback), &tasks);
}

}  // namespace quarn::single_instance
