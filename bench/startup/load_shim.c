/* Preloaded into both sides of the start-up benchmark (LD_PRELOAD), so that both are timed to the same end point.
 * It wraps WebKit's load calls; the first one records "load asked" (CLOCK_MONOTONIC) and watches that view's
 * "load-changed". When that load finishes, it writes to the file named by BENCH_STARTUP_OUT one line
 *
 *     <asked ns> <finished ns> <VmHWM KiB> <VmRSS KiB> <failed 0|1> <shared objects mapped>
 *
 * followed by the path of every shared object the process maps (itself left out), one a line, and ends the process
 * at once with _exit(0). Without BENCH_STARTUP_OUT it only passes the calls on. It takes LD_PRELOAD and
 * BENCH_STARTUP_OUT out of the environment as it loads, so WebKit's own processes start without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

static char* out_path;
static int watching;
static int load_failed;
static long long asked_ns;

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

__attribute__((constructor)) static void take_environment(void) {
    const char* path = getenv("BENCH_STARTUP_OUT");
    if (path != NULL && *path != '\0') out_path = strdup(path);
    unsetenv("BENCH_STARTUP_OUT");
    unsetenv("LD_PRELOAD");
}

/* The value in KiB of a "Name:   123 kB" line of /proc/self/status, or -1. */
static long status_kib(const char* status, const char* name) {
    const char* line = strstr(status, name);
    return line != NULL ? strtol(line + strlen(name), NULL, 10) : -1;
}

/* Appends to `list` (a buffer of `size` bytes) every distinct shared object path of /proc/self/maps but `self`,
 * one a line; answers their number. */
static int shared_objects(char* list, size_t size, const char* self) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return -1;
    int count = 0;
    size_t used = 0;
    list[0] = '\0';
    char line[4096];
    while (fgets(line, sizeof line, maps) != NULL) {
        char* path = strchr(line, '/');
        if (path == NULL) continue;
        path[strcspn(path, "\n")] = '\0';
        const char* base = strrchr(path, '/') + 1;
        const char* so = strstr(base, ".so");
        if (so == NULL || (so[3] != '\0' && so[3] != '.') || strcmp(path, self) == 0) continue;
        /* The maps list a file's mappings together: a new path differs from the last one appended. */
        const size_t length = strlen(path);
        const char* last = used > 0 ? memrchr(list, '\n', used - 1) : NULL;
        last = last != NULL ? last + 1 : list;
        if (used > 0 && (size_t)(list + used - 1 - last) == length && memcmp(last, path, length) == 0) continue;
        if (used + length + 2 > size) break;
        memcpy(list + used, path, length);
        used += length;
        list[used++] = '\n';
        list[used] = '\0';
        ++count;
    }
    fclose(maps);
    return count;
}

static void on_load_failed(void) { load_failed = 1; }

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    const long long finished_ns = now_ns();
    static char status[8192];
    static char list[256 * 1024];
    FILE* file = fopen("/proc/self/status", "r");
    const size_t got = file != NULL ? fread(status, 1, sizeof status - 1, file) : 0;
    if (file != NULL) fclose(file);
    status[got] = '\0';
    Dl_info self;
    const int objects = dladdr(&out_path, &self) != 0 ? shared_objects(list, sizeof list, self.dli_fname)
                                                                    : shared_objects(list, sizeof list, "");
    FILE* out = fopen(out_path, "w");
    if (out != NULL) {
        fprintf(out, "%lld %lld %ld %ld %d %d\n%s", asked_ns, finished_ns, status_kib(status, "VmHWM:"),
                status_kib(status, "VmRSS:"), load_failed, objects, list);
        fclose(out);
    }
    _exit(out != NULL ? 0 : 1);
}

static void first_load(WebKitWebView* view) {
    if (out_path == NULL || watching) return;
    watching = 1;
    asked_ns = now_ns();
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
}

/* The wrapped function of WebKit's own library. */
static void* next(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        fprintf(stderr, "load shim: no %s after this library\n", name);
        _exit(127);
    }
    return function;
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    static void (*real)(WebKitWebView*, const gchar*);
    if (real == NULL) *(void**)&real = next("webkit_web_view_load_uri");
    first_load(view);
    real(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base_uri) {
    static void (*real)(WebKitWebView*, const gchar*, const gchar*);
    if (real == NULL) *(void**)&real = next("webkit_web_view_load_html");
    first_load(view);
    real(view, content, base_uri);
}

void webkit_web_view_load_bytes(WebKitWebView* view, GBytes* bytes, const gchar* mime_type, const gchar* encoding,
                                const gchar* base_uri) {
    static void (*real)(WebKitWebView*, GBytes*, const gchar*, const gchar*, const gchar*);
    if (real == NULL) *(void**)&real = next("webkit_web_view_load_bytes");
    first_load(view);
    real(view, bytes, mime_type, encoding, base_uri);
}

void webkit_web_view_load_request(WebKitWebView* view, WebKitURIRequest* request) {
    static void (*real)(WebKitWebView*, WebKitURIRequest*);
    if (real == NULL) *(void**)&real = next("webkit_web_view_load_request");
    first_load(view);
    real(view, request);
}
