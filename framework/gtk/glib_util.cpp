/*
 * Keeps track of the thread that runs GTK, moves work onto it, and wraps callbacks so that an
 * exception escaping them ends the program. run_on_main and defer_to_main put a heap copy of the
 * task into a one-shot idle source on the default main context. run_task calls the task through
 * guarded, and delete_task frees it once GLib removes the source. on_main_thread is only
 * meaningful after set_main_thread: until then the stored id is a default id, which equals no
 * running thread. SignalConnection holds its instance only by weak reference, so it never keeps
 * the object alive, and each operation first takes a strong reference to check that the object
 * still exists.
 */
#include "glib_util.h"

#include <exception>
#include <thread>
#include <utility>

#include "quarn/error.h"

namespace quarn::gtk {
namespace {

std::thread::id main_thread_id;

gboolean run_task(gpointer data) {
    const auto* task = static_cast<std::function<void()>*>(data);
    guarded("main-thread task", *task);
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::string error_text(const GError* error, const char* fallback) {
    return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

void set_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void run_on_main(std::function<void()> task) {
    if (on_main_thread()) {
        guarded("main-thread task", task);
        return;
    }
    defer_to_main(std::move(task));
}

void defer_to_main(std::function<void()> task) {
    // GLib owns the heap task from here on: run_task returns G_SOURCE_REMOVE after the single run,
    // and removing the source calls delete_task.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

void guarded(const char* where, const std::function<void()>& task) noexcept {
    try {
        task();
    } catch (const std::exception& error) {
        fatal(where, error.what());
    } catch (...) {
        fatal(where, "unknown exception");
    }
}

SignalConnection::SignalConnection(gpointer instance, gulong id) : id_(id) { g_weak_ref_init(&instance_, instance); }

SignalConnection::SignalConnection(SignalConnection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
    // g_weak_ref_get returns a strong reference or null. That reference is dropped right after the
    // new weak ref is set up, and the source is then cleared, so its destructor and disconnect do
    // nothing.
    gpointer instance = g_weak_ref_get(&other.instance_);
    g_weak_ref_init(&instance_, instance);
    if (instance != nullptr) g_object_unref(instance);
    g_weak_ref_set(&other.instance_, nullptr);
}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
        // This object's own handler is dropped first, so reassigning never leaves an old handler
        // connected.
        disconnect();
        gpointer instance = g_weak_ref_get(&other.instance_);
        g_weak_ref_set(&instance_, instance);
        if (instance != nullptr) g_object_unref(instance);
        g_weak_ref_set(&other.instance_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

SignalConnection::~SignalConnection() {
    disconnect();
    g_weak_ref_clear(&instance_);
}

void SignalConnection::block() const {
    if (id_ == 0) return;
    if (gpointer instance = g_weak_ref_get(&instance_)) {
        if (g_signal_handler_is_connected(instance, id_)) g_signal_handler_block(instance, id_);
        g_object_unref(instance);
    }
}

void SignalConnection::unblock() const {
    if (id_ == 0) return;
    if (gpointer instance = g_weak_ref_get(&instance_)) {
        if (g_signal_handler_is_connected(instance, id_)) g_signal_handler_unblock(instance, id_);
        g_object_unref(instance);
    }
}

void SignalConnection::disconnect() {
    if (id_ == 0) return;
    if (gpointer instance = g_weak_ref_get(&instance_)) {
        if (g_signal_handler_is_connected(instance, id_)) g_signal_handler_disconnect(instance, id_);
        g_object_unref(instance);
    }
    // The id is cleared even when the instance is already gone, so later block, unblock and
    // disconnect calls return at once.
    id_ = 0;
    g_weak_ref_set(&instance_, nullptr);
}

}  // namespace quarn::gtk
