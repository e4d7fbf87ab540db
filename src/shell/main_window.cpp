/*
 * Creates the main window and the rules for its life: close requests hide it instead of destroying
 * it, so show_main_window can later find it again by its label, and a reopen run event or a second
 * launch brings it back. Pop-ups the page asks for are checked against the product's new-window
 * domains; matching hosts open inside the application, others go to the system's default handler.
 */
#include "shell/main_window.h"

#include "config/product.h"

namespace harlume::shell {

quarn::Result<quarn::WebviewWindow> create_main_window(const quarn::AppHandle& app, bool minimized) {
    return quarn::WebviewWindowBuilder(app, std::string(MAIN_WINDOW_LABEL),
                                       quarn::WebviewUrlApp{std::string(MAIN_WINDOW_PAGE)})
        .title(std::string(MAIN_WINDOW_TITLE))
        .inner_size(MAIN_WINDOW_SIZE[0], MAIN_WINDOW_SIZE[1])
        .min_inner_size(MAIN_WINDOW_MIN_SIZE[0], MAIN_WINDOW_MIN_SIZE[1])
        .visible(!minimized)
        .on_new_window([app](const url::Url& address, const quarn::NewWindowFeatures& features) {
            return handle_new_window(app, address, features);
        })
        .build();
}

void install_close_handler(const quarn::WebviewWindow& window) {
    // The listener holds a clone of the window handle for as long as the window exists.
    window.on_window_event([main_window_listener = window](const quarn::WindowEvent& event) {
        on_main_window_event(main_window_listener, event);
    });
}

void on_main_window_event(const quarn::WebviewWindow& window, const quarn::WindowEvent& event) {
    if (const auto* close = std::get_if<quarn::WindowEventCloseRequested>(&event)) {
        // Preventing the close keeps the window and its state; only hiding follows, and a failed
        // hide is ignored.
        close->prevent_close();
        (void)window.hide();
    }
}

void show_main_window(const quarn::AppHandle& app) {
    auto window = app.get_webview_window(MAIN_WINDOW_LABEL);
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    // The dot check stops suffix look-alikes: with domain "example.com", "a.example.com" matches
    // but "badexample.com" does not, since its character before the suffix is 'd'.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

quarn::NewWindowResponse handle_new_window(const quarn::AppHandle& app, const url::Url& address,
                                           const quarn::NewWindowFeatures&) {
    const std::string host = address.host_raw().value_or("");
    for (const auto& domain : config::product().new_window_domains) {
        if (host_matches_domain(host, domain)) return quarn::NewWindowResponse::Allow;
    }
    (void)app.open_url(address.href());
    return quarn::NewWindowResponse::Deny;
}

void on_run_event(const quarn::AppHandle& app, const quarn::RunEvent& event) {
    if (std::holds_alternative<quarn::RunEventReopen>(event)) show_main_window(app);
}

}  // namespace harlume::shell
