// The yardstick of the window benchmark: an empty WebKitGTK window with a trivial page and no
// bridge, driven by WebKitWebDriver the same way as the application.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace {

WebKitWebView* view = nullptr;

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) { return view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  const char* a = std::getenv("KVIB_AUTOMATION");
  const bool automation = a && std::strcmp(a, "1") == 0;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><title>empty</title><p>empty</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
}
