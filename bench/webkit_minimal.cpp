// The smallest WebKitGTK window: one view that loads one line of HTML from a custom
// scheme, painted all in the lime the start-up probe looks for. The start-up
// measurement compares the program's first painted sign-in with this window's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;height:100vh;background:#b6ff5c\">NIVRA</body></html>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(body);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "minimal", on_request, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "minimal://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
