// The web-process half of the bridge's byte transport, loaded by WebKit into the
// page's process. A script message carries text only (WebKit turns a typed array
// into an object of numbered keys, and a 31 MB base64 text costs a second of
// copies), so byte values travel beside the message as one memory file each:
//
//   host -> page: the message "vellumark-parcel" (id, file, size) arrives before
//     the reply that names the parcel; its bytes become a Uint8Array handed to
//     __vellumarkPageBytes.onparcel(id, bytes).
//   page -> host: __vellumarkPageBytes.send(json, bytes, done) writes `bytes` to a
//     memory file and sends the message "vellumark-invoke" (json, file, size); the
//     host's reply text comes back through done(text).
//
// Both are offered to the app's own document only; the page's bridge script takes
// the object and removes it from the window before any other script runs.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "page_bytes_protocol.h"

namespace {

std::string app_origin;

bool is_app_document(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri) return false;
  std::string text(uri);
  return text.size() > app_origin.size() && text.compare(0, app_origin.size(), app_origin) == 0 &&
         text[app_origin.size()] == '/';
}

bool read_exactly(int fd, void* into, size_t size) {
  auto* at = static_cast<char*>(into);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, at + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const void* from, size_t size) {
  const auto* at = static_cast<const char*>(from);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, at + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The object the page's bridge script picked up for this page, if any.
JSCValue* page_bytes_object(WebKitWebPage* page) {
  return static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), "vellumark-page-bytes"));
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), vm::page_bytes::kParcelMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  JSCValue* object = page_bytes_object(page);
  if (!params || !fds || !object ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(vm::page_bytes::kParcelType)))
    return TRUE;
  guint64 id = 0, size = 0;
  gint32 index = 0;
  g_variant_get(params, vm::page_bytes::kParcelType, &id, &index, &size);
  // What could not be read is handed over as null, so the waiting call fails at once.
  JSCContext* context = jsc_value_get_context(object);
  JSCValue* bytes = nullptr;
  int fd = g_unix_fd_list_get(fds, index, nullptr);
  struct stat file {};
  if (fd >= 0 && fstat(fd, &file) == 0 && file.st_size >= 0 && guint64(file.st_size) == size) {
    // Allocated by the engine: its typed-array memory must live in its own heap.
    bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
    gsize length = 0;
    void* into = size ? jsc_value_typed_array_get_data(bytes, &length) : nullptr;
    if (size != 0 && !(into && length == size && read_exactly(fd, into, size))) g_clear_object(&bytes);
  }
  if (fd >= 0) close(fd);
  if (!bytes) bytes = jsc_value_new_null(context);
  JSCValue* handler = jsc_value_object_get_property(object, "onparcel");
  if (jsc_value_is_function(handler)) {
    JSCValue* result =
        jsc_value_function_call(handler, G_TYPE_UINT64, id, JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  g_object_unref(handler);
  g_object_unref(bytes);
  return TRUE;
}

void on_invoke_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<JSCValue*>(data);
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  const char* text = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(params, nullptr)
                         : "{\"error\":\"The desktop host did not answer.\"}";
  JSCValue* called = jsc_value_function_call(done, G_TYPE_STRING, text, G_TYPE_NONE);
  if (called) g_object_unref(called);
  if (reply) g_object_unref(reply);
  g_object_unref(done);
}

// send(json, bytes, done): `bytes` is a Uint8Array.
void send_invoke(const char* json, JSCValue* bytes, JSCValue* done, gpointer page) {
  if (!json || !jsc_value_is_typed_array(bytes) || !jsc_value_is_function(done)) return;
  gsize size = 0;
  void* data = jsc_value_typed_array_get_data(bytes, &size);
  int fd = memfd_create("vellumark-bytes", MFD_CLOEXEC);
  bool written = fd >= 0 && (size == 0 || write_exactly(fd, data, size));
  if (!written) {
    if (fd >= 0) close(fd);
    JSCValue* called = jsc_value_function_call(
        done, G_TYPE_STRING, "{\"error\":\"The call's bytes could not be handed over.\"}", G_TYPE_NONE);
    if (called) g_object_unref(called);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      vm::page_bytes::kInvokeMessage, g_variant_new(vm::page_bytes::kInvokeType, json, 0, guint64(size)),
      fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_invoke_reply,
                                       g_object_ref(done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data(G_OBJECT(page), "vellumark-page-bytes", nullptr);
  if (!is_app_document(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(send_invoke), page, nullptr,
                                          G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(object, "send", send);
  jsc_context_set_value(context, vm::page_bytes::kPageObject, object);
  g_object_set_data_full(G_OBJECT(page), "vellumark-page-bytes", g_object_ref(object), g_object_unref);
  g_object_unref(send);
  g_object_unref(object);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* origin = const_cast<GVariant*>(user_data);
  if (!origin || !g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) return;
  app_origin = g_variant_get_string(origin, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
