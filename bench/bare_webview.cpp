// The floor for the desktop's start-up: a bare GTK window holding one WebKit view
// that shows a trivial inline page, with nothing of the notebook's own. It marks its
// start-up on standard error exactly as vellumark-desktop does with
// VELLUMARK_STARTUP_TRACE=1 (main, window-built, window-drawn, load-committed,
// load-finished, first-paint), so bench/desktop_startup.mjs can time both the same
// way and the difference is ours.
//
//   VELLUMARK_STARTUP_TRACE=1 vellumark_bare_webview
//
// It links GTK and WebKitGTK only. The window closes with its close button.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/page_scripts.h"
#include "platform/startup_trace.h"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body><h1>Sign In</h1><p>A trivial page.</p></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) vm::startup_mark("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) vm::startup_mark("load-finished");
}

gboolean on_first_draw(GtkWidget* window, cairo_t*, gpointer) {
  vm::startup_mark("window-drawn");
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&on_first_draw), nullptr);
  return FALSE;
}

void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  double ago = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
  vm::startup_mark("first-paint", vm::monotonic_ms() - (ago > 0 ? ago : 0));
}

}  // namespace

int main(int argc, char** argv) {
  vm::startup_mark("main");
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("cannot open the display\n");
    return 1;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string paint_script(vm::gtk::embedded_page_script("startup-paint.js"));
  WebKitUserScript* paint =
      webkit_user_script_new(paint_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, paint);
  webkit_user_script_unref(paint);
  g_signal_connect(content, "script-message-received::vellumarkStartup", G_CALLBACK(on_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "vellumarkStartup");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), nullptr);
  gtk_widget_show_all(window);
  vm::startup_mark("window-built");
  gtk_main();
  return 0;
}
