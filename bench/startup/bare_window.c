/* The start-up benchmark's reference: a bare GTK 3 window with one WebKit view showing the program's start page
 * (assets/index.html of the repository), at the main window's default size. Nothing else: no tray, no D-Bus name,
 * no files of its own. The page's bytes go to WebKit from this process (webkit_web_view_load_html, with the file's
 * own address as the base), as the program hands its pages to WebKit from its own scheme handler. It runs until it
 * is closed or killed; the benchmark ends it through its preloaded shim when the page has loaded.
 *
 *     bench_startup_bare [PAGE]    PAGE: the HTML file to show (the repository's start page by default) */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Harlume");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    const char* page = argc > 1 ? argv[1] : BENCH_START_PAGE;
    gchar* uri = g_filename_to_uri(page, NULL, NULL);
    gchar* content = NULL;
    if (uri == NULL || !g_file_get_contents(page, &content, NULL, NULL)) return 1;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), content, uri);
    g_free(content);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
