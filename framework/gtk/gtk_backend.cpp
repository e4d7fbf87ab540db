/*
 * Implements the GTK and WebKitGTK backend. init builds one WebKit web context for the
 * application, with its data folders, the page-command extension, the asset scheme and the
 * preferred languages. run then drives the GLib main loop. Other threads hand work in through
 * post: tasks wait in queue_ under queue_mutex_ and run in batches on the main thread from one
 * idle source, but only after run's high-priority start idle has called ready and start_dispatch.
 * accepting_ turns false on quit, when the loop ends and in the destructor, and from then on post
 * refuses tasks. The backend passes itself as user data to the scheme handler, the Unix signal
 * sources and the idle sources.
 */
#include "gtk_backend.h"

#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>

#include <glib-unix.h>

#include "bridge_protocol.h"
#include "gtk_notify.h"
#include "gtk_tray.h"
#include "gtk_window.h"
#include "web_support.h"

namespace quarn::gtk {

GObjectPtr<GdkPixbuf> make_pixbuf(const Image& image) {
    // Four bytes per pixel (RGBA), so a 16×16 icon needs 1024 bytes. Widening the width to size_t
    // first keeps width times height from overflowing a narrower type.
    const std::size_t expected = std::size_t{image.width} * image.height * 4;
    // A zero side or too few bytes gives a null pixbuf instead of a read past the data. Bytes
    // beyond `expected` are ignored.
    if (image.width == 0 || image.height == 0 || image.rgba.size() < expected) return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on `image` staying alive.
    GBytes* bytes = g_bytes_new(image.rgba.data(), expected);
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                           static_cast<int>(image.width),
                                                           static_cast<int>(image.height),
                                                           static_cast<int>(image.width * 4)));
    g_bytes_unref(bytes);
    return pixbuf;
}

namespace {

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
    // Every failure reaches WebKit as "not found", whatever its cause.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Text is served as UTF-8: without a charset WebKit would read a page that does not declare one as Latin-1.
[[nodiscard]] std::string content_type_for(const std::string& mime_type) {
    // For example, text/html becomes "text/html; charset=utf-8", while image/png is left as it is.
    const bool text = mime_type.starts_with("text/") || mime_type == "application/json" || mime_type == "image/svg+xml";
    return text ? mime_type + "; charset=utf-8" : mime_type;
}

// This is the GBytes free function used in on_asset_request: the heap vector lives until the last
// holder of the bytes lets go of it.
void free_asset_bytes(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

// The folder of the web process extension: Contents/Frameworks of the application bundle the program runs from, else
// the build tree's (programs and tests run from there); empty when neither holds it.
[[nodiscard]] std::string web_extension_folder() {
    std::vector<std::string> candidates;
    // /proc/self/exe names the running program. In the bundle layout the extension sits in
    // ../Frameworks next to the program's folder.
    if (GCharPtr executable{g_file_read_link("/proc/self/exe", nullptr)}) {
        GCharPtr folder(g_path_get_dirname(executable.get()));
        candidates.emplace_back(GCharPtr(g_build_filename(folder.get(), "..", "Frameworks", nullptr)).get());
    }
    // The build-tree folder is tried only after the bundle folder.
    candidates.emplace_back(QUARN_WEB_EXTENSION_BUILD_DIR);
    for (const auto& folder : candidates) {
        GCharPtr file(g_build_filename(folder.c_str(), kWebExtensionFile, nullptr));
        // The first folder that holds the extension as a regular file wins.
        if (g_file_test(file.get(), G_FILE_TEST_IS_REGULAR) != FALSE) return folder;
    }
    return {};
}

}  // namespace

GtkBackend::GtkBackend() : tray_files_(std::make_shared<TrayFiles>()) {}

GtkBackend::~GtkBackend() {
    // The Unix signal sources carry `this`, so they are removed first.
    for (const guint source : signal_sources_) g_source_remove(source);
    {
        std::scoped_lock lock(queue_mutex_);
        // Closing the queue and removing the idle source under the lock keeps post from scheduling
        // a dispatch that would reach a destroyed backend.
        accepting_ = false;
        if (dispatch_source_ != 0) g_source_remove(dispatch_source_);
        dispatch_source_ = 0;
    }
    // The popups are moved out before they are destroyed, so any close_popup call made during
    // their destruction finds popups_ already empty instead of the map being cleared.
    auto popups = std::move(popups_);
    popups.clear();
    answer_pending_notifications();
    tray_files_->delete_all();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
}

Result<> GtkBackend::init(const Context& context) {
    set_main_thread();
    // gtk_init_check reports a missing display instead of aborting, so init can return the
    // failure.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return fail("GTK could not be initialized: no display (is DISPLAY or WAYLAND_DISPLAY set?)");
    }
    context_ = &context;
    const std::string& identifier = context.config.identifier;
    // A program name set earlier is kept.
    if (g_get_prgname() == nullptr && !identifier.empty()) g_set_prgname(identifier.c_str());

    // Cookies and site data are kept per application, so a sign-in outlives the process.
    GObjectPtr<WebKitWebsiteDataManager> data;
    GCharPtr cookie_file;
    // Without an identifier there is no per-application place to store anything: site data stays
    // in memory and cookie_file stays empty.
    if (identifier.empty()) {
        data.reset(webkit_website_data_manager_new_ephemeral());
    } else {
        GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr));
        GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr));
        cookie_file.reset(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
        data.reset(webkit_website_data_manager_new("base-data-directory", data_dir.get(), "base-cache-directory",
                                                   cache_dir.get(), nullptr));
    }
    const std::string extension_folder = web_extension_folder();
    // Without the extension no page command could reach the program, so init fails instead of
    // opening windows that cannot talk to it.
    if (extension_folder.empty()) {
        return fail(std::string("the page-command bridge is missing: no ") + kWebExtensionFile +
                    " in the application bundle");
    }
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    WebKitWebContext* web = web_context_.get();
    webkit_web_context_set_web_extensions_directory(web, extension_folder.c_str());
    if (cookie_file) {
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                     cookie_file.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }

    // Secure: the start page may fetch https without mixed-content blocks. CORS-enabled: its pages fetch their own
    // assets. Display-isolated: a remote page cannot open or frame them (the program can). Not "local": WebKit
    // refuses fetch() on local schemes.
    webkit_web_context_register_uri_scheme(web, kAssetScheme, on_asset_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, kAssetScheme);

    // The languages follow the process locale. WebKit wants a null-terminated array, so the null
    // is appended after the tags, whose strings stay alive in `tags` during the call.
    const auto tags = language_tags(g_get_language_names());
    if (!tags.empty()) {
        std::vector<const gchar*> list;
        list.reserve(tags.size() + 1);
        for (const auto& tag : tags) list.push_back(tag.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(web, list.data());
    }

    // The icon stays null when its pixel data is incomplete (see make_pixbuf).
    if (context.default_window_icon) window_icon_ = make_pixbuf(*context.default_window_icon);
    return {};
}

void GtkBackend::on_system_quit(std::function<void()> on_quit) {
    on_quit_ = std::move(on_quit);
    // A second call only replaces the callback; the signal sources are added once.
    if (!signal_sources_.empty()) return;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(signal_number, on_unix_signal, this));
    }
}

gboolean GtkBackend::on_unix_signal(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->on_quit_) guarded("system quit", self->on_quit_);
    // The source stays installed, so each later signal calls on_quit_ again.
    return G_SOURCE_CONTINUE;
}

void GtkBackend::run(const std::function<void()>& ready) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    {
        // Tasks posted while the application was being built wait for its setup.
        std::scoped_lock lock(queue_mutex_);
        dispatching_ = false;
        if (dispatch_source_ != 0) g_source_remove(dispatch_source_);
        dispatch_source_ = 0;
    }
    // G_PRIORITY_HIGH puts ready ahead of default-priority sources such as deferred tasks. The
    // destroy notify frees the closure after its one run.
    auto* start = new std::function<void()>([this, ready] {
        guarded("ready", ready);
        start_dispatch();
    });
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // A quit before run had no loop to stop, so the flag keeps run from entering the loop at all.
    if (!quit_requested_) g_main_loop_run(loop_);
    {
        std::scoped_lock lock(queue_mutex_);
        accepting_ = false;
    }
    // Tasks accepted before the loop ended still run, so no caller waits for an answer forever.
    run_queued_tasks();
}

void GtkBackend::quit() {
    // The end of the application's exit clean-up: the process may end next without running destructors.
    tray_files_->delete_all();
    quit_requested_ = true;
    {
        std::scoped_lock lock(queue_mutex_);
        accepting_ = false;
    }
    if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkBackend::restart_process(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    detail::exec_program(program, arguments);
}

void GtkBackend::wait_for_restart() {
    // The main thread replaces the process; until then this thread only waits.
    for (;;) ::pause();
}

bool GtkBackend::post(std::function<void()> task) {
    std::scoped_lock lock(queue_mutex_);
    // A refusal tells the caller that the task will never run.
    if (!accepting_) return false;
    queue_.push_back(std::move(task));
    // There is at most one idle source at a time: later tasks join the batch it drains. Before
    // start_dispatch nothing is scheduled.
    if (dispatching_ && dispatch_source_ == 0) {
        dispatch_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_queue, this, nullptr);
    }
    return true;
}

void GtkBackend::start_dispatch() {
    std::scoped_lock lock(queue_mutex_);
    dispatching_ = true;
    // Tasks queued during setup get their first dispatch here.
    if (accepting_ && !queue_.empty() && dispatch_source_ == 0) {
        dispatch_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_queue, this, nullptr);
    }
}

gboolean GtkBackend::dispatch_queue(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    {
        std::scoped_lock lock(self->queue_mutex_);
        // Cleared before the batch runs, so a post made meanwhile schedules a fresh source.
        self->dispatch_source_ = 0;
    }
    self->run_queued_tasks();
    return G_SOURCE_REMOVE;
}

void GtkBackend::run_queued_tasks() {
    for (;;) {
        // Swapping the queue out under the lock lets the tasks run unlocked, so a task may call
        // post without deadlock. The loop repeats until a swap finds nothing, which also drains
        // tasks posted by the tasks themselves.
        std::deque<std::function<void()>> batch;
        {
            std::scoped_lock lock(queue_mutex_);
            batch.swap(queue_);
        }
        if (batch.empty()) return;
        for (auto& task : batch) guarded("posted task", task);
    }
}

void GtkBackend::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    try {
        const gchar* raw = webkit_uri_scheme_request_get_path(request);
        // A request without a path is treated as the root "/".
        std::string path = raw != nullptr ? raw : "/";
        // Percent escapes are decoded, so /my%20page.html becomes /my page.html. When
        // g_uri_unescape_string returns null, the path is used still escaped.
        if (GCharPtr decoded{g_uri_unescape_string(path.c_str(), nullptr)}) path = decoded.get();
        // Before init, or without an asset provider, every request fails as not found.
        const AssetProvider* assets = self->context_ != nullptr ? self->context_->assets.get() : nullptr;
        auto asset = assets != nullptr ? resolve_asset(*assets, path) : std::nullopt;
        if (!asset) {
            finish_with_error(request, "no asset for " + path);
            return;
        }
        // The bytes move to the heap so the stream can read them after this handler returns;
        // free_asset_bytes deletes the vector with the last reference to the GBytes.
        auto* owned = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), free_asset_bytes, owned);
        const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), content_type_for(asset->mime_type).c_str());
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    } catch (const std::exception& error) {
        // The request must still be finished, and no exception may unwind into WebKit's C caller.
        finish_with_error(request, std::string("the asset could not be served: ") + error.what());
    } catch (...) {
        finish_with_error(request, "the asset could not be served");
    }
}

Result<std::unique_ptr<detail::WindowBackend>> GtkBackend::create_window(const WebviewWindowBuilder::Spec& spec,
                                                                         detail::WindowCallbacks callbacks) {
    // Only a successful init sets web_context_.
    if (!web_context_) return fail("the GTK backend is not initialized");
    return std::make_unique<GtkWindowBackend>(*this, spec, std::move(callbacks));
}

void GtkBackend::use_invoke_key(const std::string& key) {
    // Every web process of the context gets it when it starts; the first window's view starts the first one.
    if (invoke_key_ == key) return;
    invoke_key_ = key;
    webkit_web_context_set_web_extensions_initialization_user_data(web_context_.get(),
                                                                   g_variant_new_string(key.c_str()));
}

GtkWidget* GtkBackend::open_popup(WebviewHost& opener) {
    // Popup ids start at 1 and are never reused by this backend; each one names the popup's bridge
    // callbacks, as in "popup-1".
    const std::uint64_t id = ++popup_count_;
    BridgeCallbacks callbacks = opener.callbacks();
    callbacks.label = "popup-" + std::to_string(id);
    auto popup = std::make_unique<PopupWindow>(*this, id, opener, std::move(callbacks));
    // When a popup reports its own end, the popup is erased from popups_, which destroys it.
    popup->on_gone_ = [this](std::uint64_t gone) { close_popup(gone); };
    GtkWidget* view = popup->view_widget();
    // popups_ owns the window; the returned view widget is only borrowed.
    popups_.emplace(id, std::move(popup));
    return view;
}

void GtkBackend::close_popup(std::uint64_t id) { popups_.erase(id); }

Result<> GtkBackend::open_url(std::string_view address) {
    const std::string target(address);
    GError* raw_error = nullptr;
    // The address is handed to the desktop's default application for its scheme.
    if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &raw_error) == FALSE) {
        GErrorPtr error(raw_error);
        return fail("could not open " + target + ": " + error_text(error.get(), "no application for it"));
    }
    return {};
}

Result<> GtkBackend::set_badge(std::optional<std::int64_t> count) {
    // The session bus is connected on first use and kept for later badges.
    if (!session_bus_) {
        GError* raw_error = nullptr;
        session_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
        if (!session_bus_) {
            GErrorPtr error(raw_error);
            return fail("no session bus for the dock badge: " + error_text(error.get(), "unknown error"));
        }
    }
    // This uses the Unity launcher-entry signal: it names the application's desktop file and is
    // emitted on an object path built from a hash of that URI.
    const std::string app_uri = "application://" + context_->config.identifier + ".desktop";
    const std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri.c_str()));
    // A count of zero, or no count at all, hides the badge, but a count is still sent (0 when
    // absent).
    const bool visible = count.has_value() && *count != 0;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(visible ? TRUE : FALSE));
    // The floating parameters are consumed by g_dbus_connection_emit_signal.
    GVariant* parameters = g_variant_new("(sa{sv})", app_uri.c_str(), &properties);

    GError* raw_error = nullptr;
    if (g_dbus_connection_emit_signal(session_bus_.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                      "Update", parameters, &raw_error) == FALSE) {
        GErrorPtr error(raw_error);
        return fail("the dock badge could not be set: " + error_text(error.get(), "unknown error"));
    }
    return {};
}

}  // namespace quarn::gtk

namespace quarn::detail {
// Returns a new GtkBackend that is not yet initialized; create_window fails until init has
// succeeded.
std::unique_ptr<Backend> make_backend() { return std::make_unique<gtk::GtkBackend>(); }
}  // namespace quarn::detail
