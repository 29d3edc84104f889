// bare_window: the least a WebKitGTK 4.1 program does to show a built page, as the floor OrlaNet's start-up
// and memory are compared against. One GTK window of the given size holding one web view that loads
// orla://localhost/index.html, served from the built page's folder on disk; no application object, no bridge,
// no tray.
//
//   bare_window DIST_DIR [WIDTH HEIGHT]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// The page's files by path; anything outside the folder or missing is an error page.
void serve(WebKitURISchemeRequest* request, gpointer dist_dir) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string relative = (path == nullptr || g_strcmp0(path, "/") == 0) ? "/index.html" : path;
  GError* error = nullptr;
  if (relative.find("..") != std::string::npos) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "outside the page's folder");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gchar* file_name = g_build_filename(static_cast<const char*>(dist_dir), relative.c_str(), nullptr);
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file_name, &contents, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file_name);
    return;
  }
  gchar* type = g_content_type_guess(file_name, nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
  g_free(file_name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    g_printerr("usage: bare_window DIST_DIR [WIDTH HEIGHT]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const int width = argc == 4 ? std::atoi(argv[2]) : 1200;
  const int height = argc == 4 ? std::atoi(argv[3]) : 820;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "orla", serve, argv[1], nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "orla");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orla");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orla://localhost/index.html");
  gtk_widget_show_all(window);

  // A polite stop (SIGTERM) ends the program the way closing the window does.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      window);
  gtk_main();
  return 0;
}
