// Preloaded into the program by the tray test: the session bus connection that the tray library (libayatana-
// appindicator3) asks for first reaches it two seconds late, as on a busy machine, while the library's watch of the
// StatusNotifierWatcher name, which connects on its own, sees the watcher at once. Every other request for a bus
// connection is answered as usual.
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>

namespace {

constexpr guint kLateByMs = 2000;

struct LateAnswer {
    GAsyncReadyCallback callback;
    gpointer data;
    GAsyncResult* result = nullptr;
};

std::atomic<bool> made_late{false};

gboolean answer_now(gpointer data) {
    auto* late = static_cast<LateAnswer*>(data);
    late->callback(nullptr, late->result, late->data);
    g_object_unref(late->result);
    delete late;
    return G_SOURCE_REMOVE;
}

void hold_answer(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* late = static_cast<LateAnswer*>(data);
    late->result = G_ASYNC_RESULT(g_object_ref(result));
    g_timeout_add(kLateByMs, answer_now, late);
}

[[nodiscard]] bool called_by_tray_library(void* return_address) {
    Dl_info caller{};
    return dladdr(return_address, &caller) != 0 && caller.dli_fname != nullptr &&
           std::strstr(caller.dli_fname, "libayatana-appindicator") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback, gpointer data) {
    using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (called_by_tray_library(__builtin_return_address(0)) && !made_late.exchange(true)) {
        real(bus_type, cancellable, hold_answer, new LateAnswer{callback, data});
        return;
    }
    real(bus_type, cancellable, callback, data);
}
