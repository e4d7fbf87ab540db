// Small GLib helpers of the GTK backend: owning pointers for GLib and GObject handles, and the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glib-object.h>

namespace quarn::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference (or sinks a floating one) and owns it.
template <class T>
[[nodiscard]] GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The GError's message, or `fallback` when there is none.
[[nodiscard]] std::string error_text(const GError* error, const char* fallback);

// The thread that runs GTK: the one that initialized the backend.
void set_main_thread();
[[nodiscard]] bool on_main_thread();

// Runs `task` on the main thread: at once when called there, else from the default main context. An exception that
// escapes it ends the program (see guarded).
void run_on_main(std::function<void()> task);
// Always from the default main context, never at once.
void defer_to_main(std::function<void()> task);
// Calls `task`; an exception that escapes it is a fault: the program ends through fatal(), naming `where`, rather than
// unwinding into C code or carrying on in an unknown state.
void guarded(const char* where, const std::function<void()>& task) noexcept;

// Disconnects a signal handler when it goes, unless the instance is gone already.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id);
    SignalConnection(SignalConnection&& other) noexcept;
    SignalConnection& operator=(SignalConnection&& other) noexcept;
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection();

    void block() const;
    void unblock() const;
    void disconnect();

private:
    mutable GWeakRef instance_{};
    gulong id_ = 0;
};

}  // namespace quarn::gtk
