#include "platform/gtk/gtk_shell.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gtk/page_bytes/page_bytes_protocol.h"
#include "platform/gtk/page_scripts.h"
#include "platform/startup_trace.h"

namespace vm {

namespace {

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Reads a whole request body; the bodies are in memory already, so this does not block.
// Gathered in chunks and joined once, so a large body is not copied on every growth.
std::vector<uint8_t> read_all(GInputStream* stream) {
  // An in-memory body can say its size: then it is read straight into place.
  if (stream && G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream))) {
    GSeekable* seekable = G_SEEKABLE(stream);
    goffset start = g_seekable_tell(seekable);
    if (g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) {
      goffset end = g_seekable_tell(seekable);
      g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, nullptr);
      std::vector<uint8_t> out(static_cast<size_t>(end - start));
      gsize read = 0;
      if (g_input_stream_read_all(stream, out.data(), out.size(), &read, nullptr, nullptr) &&
          read == out.size())
        return out;
      g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, nullptr);
    }
  }
  std::vector<std::vector<uint8_t>> chunks;
  size_t total = 0;
  while (stream) {
    std::vector<uint8_t> chunk(1 << 20);
    gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, nullptr);
    if (n <= 0) break;
    chunk.resize(static_cast<size_t>(n));
    total += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Whether the machine has a GPU the webview could render with.
bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Where the web-process extension that carries byte values lives: where the
// installation puts it relative to the executable's folder (so a moved prefix still
// works), or in the build tree for the programs run from there.
std::filesystem::path page_bytes_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::filesystem::path> candidates;
#ifdef VM_PAGE_BYTES_FROM_BINDIR
  if (!ec) candidates.push_back((exe.parent_path() / VM_PAGE_BYTES_FROM_BINDIR).lexically_normal());
#endif
#ifdef VM_PAGE_BYTES_BUILD_DIR
  candidates.emplace_back(VM_PAGE_BYTES_BUILD_DIR);
#endif
  for (const auto& dir : candidates)
    if (std::filesystem::exists(dir / page_bytes::kModuleName, ec)) return dir;
  return {};
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_all_at(int fd, uint8_t* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, into + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void finish_request(WebKitURISchemeRequest* request, WebResponse response) {
  auto* body = new std::vector<uint8_t>(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class GtkShell final : public DesktopShell {
 public:
  ~GtkShell() override {
    *alive_ = false;
    if (notifier_) g_object_unref(notifier_);
    if (accelerators_) g_object_unref(accelerators_);
    if (app_) g_object_unref(app_);
  }

  Status build(const WindowSettings& settings, ShellHooks hooks) override {
    std::string_view page_bridge = gtk::embedded_page_script("page-bridge.js");
    if (page_bridge.empty()) return fail("this build holds no page bridge script (page-bridge.js)");
    settings_ = settings;
    hooks_ = std::move(hooks);
    // Without a GPU, WebKit's DMA-BUF renderer only adds a second software GL path:
    // here it doubled the web process's memory (115 to 220 MB PSS) and delayed the
    // first paint. Set before WebKit starts, so its processes inherit it; a value the
    // user set wins.
    if (!g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") && !has_gpu_render_node())
      g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The application's start-up has initialised GTK already; without one (the tests,
    // the benchmarks) it is done here.
    if (!app_ && !gtk_init_check(nullptr, nullptr))
      return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");

    std::string data_dir = settings.data_dir.string(), cache_dir = settings.cache_dir.string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One document for the whole run: no page cache or history to keep warm.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Byte values travel beside the bridge's messages through this extension; without
    // it the page falls back to base64 replies and POSTed frames.
    if (auto dir = settings.page_bytes_extension ? page_bytes_dir() : std::filesystem::path(); !dir.empty()) {
      webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
      std::string origin(kAppOrigin);
      webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                     g_variant_new_string(origin.c_str()));
    }
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request, this,
                                           nullptr);
    // A secure context, so the page keeps the APIs browsers reserve for https.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          scheme.c_str());
    if (settings.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string allowed = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    // Scripts run in the app's own top frame only, before any page script.
    auto add_start_script = [&](std::string_view text) {
      std::string source(text);
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    // The page reports the program's version (a release may have stamped its own into
    // the built program), not the one its bundle was built with.
    const std::string version_script = "Object.defineProperty(window,'__vellumarkVersion',{value:" +
                                       nlohmann::json(settings.version).dump() + "});";
    add_start_script(version_script);
    add_start_script(page_bridge);
    if (!settings.service_base_url.empty()) {
      // JSON text is a valid script literal; the value was checked to be a loopback URL.
      std::string define = "Object.defineProperty(window, '__vellumarkServiceBaseUrl', {value: " +
                           nlohmann::json(settings.service_base_url).dump() +
                           ", enumerable: false, configurable: false, writable: false});";
      add_start_script(define);
    }
    g_signal_connect(content, "script-message-with-reply-received::vellumark",
                     G_CALLBACK(&GtkShell::on_invoke), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vellumark", nullptr);
    g_signal_connect(content, "script-message-received::vellumarkReady", G_CALLBACK(&GtkShell::on_page_ready),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "vellumarkReady");
    if (startup_trace_enabled()) {
      add_start_script(gtk::embedded_page_script("startup-paint.js"));
      g_signal_connect(content, "script-message-received::vellumarkStartup",
                       G_CALLBACK(&GtkShell::on_startup_paint), nullptr);
      webkit_user_content_manager_register_script_message_handler(content, "vellumarkStartup");
    }

    // The page is the application itself: its received-message sound plays when a
    // message arrives, not only after a click (a web page's autoplay rule would
    // refuse it, and a member away from the window would never hear it).
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "website-policies",
        policies, "is-controlled-by-automation", settings.automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    // Page console messages on standard output, for diagnosing a build from a terminal.
    if (const char* console = g_getenv("VELLUMARK_WEB_CONSOLE"); console && std::string(console) == "1")
      g_object_set(webkit_web_view_get_settings(view_), "enable-write-console-messages-to-stdout", TRUE,
                   nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(&GtkShell::on_user_message), this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->window_) gtk_widget_destroy(shell->window_);
                     }),
                     this);
    // Started before the window is made: the web process launches while GTK builds it.
    webkit_web_view_load_uri(view_, settings.entry_url.c_str());

    g_signal_connect(view_, "print", G_CALLBACK(&GtkShell::on_print), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (app_) gtk_window_set_application(GTK_WINDOW(window_), GTK_APPLICATION(app_));
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    if (!settings.app_identifier.empty())
      gtk_window_set_icon_name(GTK_WINDOW(window_), settings.app_identifier.c_str());
    // The sizes are the page's: the menu bar comes on top of them.
    GtkWidget* menu_bar = settings.menu.empty() ? nullptr : build_menu_bar(settings.menu);
    int menu_height = 0;
    if (menu_bar) gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_height);
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height + menu_height);
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height + menu_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menu_bar) gtk_box_pack_start(GTK_BOX(column), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), column);
    if (accelerators_) gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators_);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroyed), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkShell::on_active_changed), this);
    gtk_widget_show_all(window_);
    if (startup_trace_enabled())
      g_signal_connect(window_, "draw", G_CALLBACK(&GtkShell::on_first_draw), nullptr);
    return ok_status();
  }

  std::optional<int> claim_single_instance(const std::string& app_identifier,
                                           std::vector<std::string> args) override {
    pending_args_ = std::move(args);
    if (!g_application_id_is_valid(app_identifier.c_str())) return std::nullopt;
    // The window's class is the application identifier, which the desktop entry
    // names, so the desktop shell matches the window to its entry and icon.
    g_set_prgname(app_identifier.c_str());
    app_ = G_APPLICATION(gtk_application_new(app_identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);
    // Without a session bus the application simply runs alone.
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
      g_clear_error(&error);
      g_object_unref(app_);
      app_ = G_APPLICATION(gtk_application_new(
          app_identifier.c_str(),
          GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE)));
      g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);
      if (!g_application_register(app_, nullptr, &error)) {
        g_clear_error(&error);
        g_object_unref(app_);
        app_ = nullptr;
        return std::nullopt;
      }
    }
    if (!g_application_get_is_remote(app_)) return std::nullopt;
    // Another instance runs: it receives this command line and answers for it.
    std::vector<char*> argv = command_line_argv();
    int status = g_application_run(app_, static_cast<int>(argv.size()) - 1, argv.data());
    g_object_unref(app_);
    app_ = nullptr;
    return status;
  }

  int run_event_loop() override {
    if (!window_) return 0;
    if (app_) {
      // Delivers this start's own links through "command-line", then runs until the
      // last window is gone.
      std::vector<char*> argv = command_line_argv();
      return g_application_run(app_, static_cast<int>(argv.size()) - 1, argv.data());
    }
    gtk_main();
    return 0;
  }

  void quit() override {
    if (window_) gtk_widget_destroy(window_);
  }

  void restart_app() override {
    restart_requested_ = true;
    // After the answer to the command has gone back to the page.
    post_to_main([this] { quit(); });
  }

  bool restart_requested() const override { return restart_requested_; }

  void release_instance() override {
    if (!app_) return;
    // Give the name back on the bus and wait for the bus to confirm it, so the fresh
    // start finds it free rather than handing its start to this ending process.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", g_application_get_application_id(app_)), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
          nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
  }

  void leave_full_screen() override {
    if (window_) gtk_window_unfullscreen(GTK_WINDOW(window_));
  }

  void post_to_main(std::function<void()> task) override {
    // A task left queued when the shell goes away must not run against it later.
    auto* heap = new std::function<void()>([alive = alive_, task = std::move(task)] {
      if (*alive) task();
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void post_to_main_after(unsigned ms, std::function<void()> task) override {
    post_after(ms, std::move(task));
  }

  bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) override {
    if (!view_) return false;
    int fd = memfd_create("vellumark-bytes", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (!write_all(fd, bytes.data(), bytes.size())) {
      close(fd);
      return false;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        page_bytes::kParcelMessage,
        g_variant_new(page_bytes::kParcelType, guint64(id), 0, guint64(bytes.size())), fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
    return true;
  }

  void send_to_page(const std::string& message) override {
    if (!view_) return;
    // The message is JSON, which is also a JavaScript expression.
    std::string script = "window.__vellumark&&window.__vellumark.__receive(" + message + ")";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void focus_main_window() override {
    if (window_) {
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    }
    activate_app();
  }

  void activate_app() override {
    // The window system may not hand focus over at once after a launch or a link;
    // asking again shortly afterwards brings the window to the front reliably.
    post_after(350, [this] {
      if (window_) gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    });
  }

  Status open_url(const std::string& url) override {
    return run_program_for_at_most({"xdg-open", url}, 15000);
  }

  Status open_sound_settings() override {
    for (const char* program : {"gnome-control-center", "pavucontrol"}) {
      gchar* found = g_find_program_in_path(program);
      if (!found) continue;
      g_free(found);
      if (std::string(program) == "gnome-control-center") return run_program({program, "sound"}, false);
      return run_program({program}, false);
    }
    return fail("No sound settings application is installed.");
  }

  bool notification_permission_granted() override {
    if (app_) return g_application_get_dbus_connection(app_) != nullptr;
    start_notifier();
    return notifier_ && g_application_get_dbus_connection(notifier_) != nullptr;
  }

  // The Linux desktop has no permission prompt for notifications: they are
  // available whenever the session bus that carries them is.
  bool request_notification_permission() override { return notification_permission_granted(); }

  Status send_notification(const std::string& title, const std::string& body,
                           const std::string& group) override {
    if (!notification_permission_granted()) return fail("Notifications are not available on this desktop.");
    GNotification* note = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(note, body.c_str());
    // One notification per group: a newer one replaces the older.
    std::string id = group.empty() ? std::string() : "vellumark-" + group;
    g_application_send_notification(app_ ? app_ : notifier_, id.empty() ? nullptr : id.c_str(), note);
    g_object_unref(note);
    return ok_status();
  }

 private:
  void post_after(guint ms, std::function<void()> task) {
    auto* heap = new std::function<void()>([alive = alive_, task = std::move(task)] {
      if (*alive) task();
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Registered on the session bus at the first use rather than at start: the sign-in
  // screen needs no notifications, and registering costs start-up time.
  void start_notifier() {
    if (notifier_started_) return;
    notifier_started_ = true;
    if (!g_application_id_is_valid(settings_.app_identifier.c_str())) return;
    notifier_ = g_application_new(settings_.app_identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(notifier_, nullptr, &error)) {
      g_clear_error(&error);
      g_object_unref(notifier_);
      notifier_ = nullptr;
    }
  }

  std::vector<char*> command_line_argv() {
    argv_text_.clear();
    argv_text_.push_back("vellumark-desktop");
    for (const auto& a : pending_args_) argv_text_.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text_) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
  }

  // A start of the program, this one or a later one handing over its links.
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> urls;
    for (gint i = 1; i < argc; ++i)
      if (argv[i]) urls.emplace_back(argv[i]);
    g_strfreev(argv);
    bool remote = g_application_command_line_get_is_remote(command_line);
    if (!urls.empty() && shell->hooks_.open_urls) shell->hooks_.open_urls(std::move(urls));
    // A second start without a link still means "show me the notebook".
    else if (remote)
      shell->focus_main_window();
    return 0;
  }

  GtkWidget* build_menu_bar(const std::vector<Submenu>& menu) {
    accelerators_ = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu) {
      GtkWidget* top = gtk_menu_item_new_with_mnemonic(submenu.label.c_str());
      GtkWidget* items = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(items), accelerators_);
      for (const auto& item : submenu.items)
        gtk_menu_shell_append(GTK_MENU_SHELL(items), build_menu_item(item));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_widget_show_all(bar);
    return bar;
  }

  GtkWidget* build_menu_item(const MenuItem& item) {
    if (item.role == MenuRole::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    if (!item.accelerator.empty()) gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
    if (key != 0) {
      if (item.accelerator_hint_only) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      } else {
        gtk_widget_add_accelerator(widget, "activate", accelerators_, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    auto* click = new MenuClick{this, item.role, item.id};
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(&GtkShell::on_menu_item), click,
        [](gpointer p, GClosure*) { delete static_cast<MenuClick*>(p); }, GConnectFlags(0));
    return widget;
  }

  struct MenuClick {
    GtkShell* shell;
    MenuRole role;
    std::string id;
  };

  static void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<MenuClick*>(data);
    GtkShell* shell = click->shell;
    GtkWindow* window = shell->window_ ? GTK_WINDOW(shell->window_) : nullptr;
    auto edit = [shell](const char* command) {
      if (shell->view_) webkit_web_view_execute_editing_command(shell->view_, command);
    };
    switch (click->role) {
      case MenuRole::Item:
        if (shell->hooks_.menu_event) shell->hooks_.menu_event(click->id);
        break;
      case MenuRole::About:
        gtk_show_about_dialog(window, "program-name", shell->settings_.title.c_str(), "version",
                              shell->settings_.version.c_str(), "comments",
                              shell->settings_.description.c_str(), "logo-icon-name",
                              shell->settings_.app_identifier.c_str(), nullptr);
        break;
      case MenuRole::Quit:
      case MenuRole::CloseWindow:
        shell->quit();
        break;
      case MenuRole::Undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
      case MenuRole::Redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
      case MenuRole::Cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
      case MenuRole::Copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
      case MenuRole::Paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case MenuRole::SelectAll:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case MenuRole::ToggleFullScreen:
        if (window) {
          GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
          bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
          if (full)
            gtk_window_unfullscreen(window);
          else
            gtk_window_fullscreen(window);
        }
        break;
      case MenuRole::Minimize:
        if (window) gtk_window_iconify(window);
        break;
      case MenuRole::Maximize:
        if (window) {
          if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
          else
            gtk_window_maximize(window);
        }
        break;
      case MenuRole::Separator:
        break;
    }
  }

  // "Print to File" proposes the Documents folder and a name made of the page's title
  // (the packet sets it to the project and the date) instead of the process's folder.
  static gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
    settings = settings ? GTK_PRINT_SETTINGS(g_object_ref(settings)) : gtk_print_settings_new();
    std::string name = print_file_name(webkit_web_view_get_title(view));
    std::filesystem::path folder = shell->settings_.documents_dir;
    if (folder.empty()) folder = g_get_home_dir();
    gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    gchar* file_uri = g_filename_to_uri((folder / (name + ".pdf")).c_str(), nullptr, nullptr);
    if (folder_uri) gtk_print_settings_set(settings, "output-dir", folder_uri);
    gtk_print_settings_set(settings, "output-basename", name.c_str());
    if (file_uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, file_uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    g_free(folder_uri);
    g_free(file_uri);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    return FALSE;  // the usual print dialog follows, with these as its defaults
  }

  // A file name from the page title: characters a file name cannot hold become "-".
  static std::string print_file_name(const char* title) {
    std::string name = title && *title ? title : "Vellumark";
    for (char& c : name)
      if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '-';
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
    return name.empty() ? std::string("Vellumark") : name;
  }

  // Runs a program off the main thread and waits for it, at most `limit_ms`: some
  // openers stay until the program they started ends, and past the limit the opening
  // counts as done (the opener is left to finish on its own and is reaped by GLib).
  static Status run_program_for_at_most(std::vector<std::string> argv_text, unsigned limit_ms) {
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, &error))
      return fail(take_error(error, "the program could not be started"));
    auto exit_status = std::make_shared<std::promise<gint>>();
    std::future<gint> ended = exit_status->get_future();
    // Reaped by the main loop (which keeps running meanwhile), whenever it ends.
    auto* holder = new std::shared_ptr<std::promise<gint>>(exit_status);
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint status, gpointer p) {
          (*static_cast<std::shared_ptr<std::promise<gint>>*>(p))->set_value(status);
          g_spawn_close_pid(child);
        },
        holder, [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<gint>>*>(p); });
    if (ended.wait_for(std::chrono::milliseconds(limit_ms)) != std::future_status::ready) return ok_status();
    if (!g_spawn_check_wait_status(ended.get(), nullptr)) return fail("");
    return ok_status();
  }

  static Status run_program(std::vector<std::string> argv_text, bool wait = true) {
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!wait) {
      if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                         &error))
        return fail(take_error(error, "the program could not be started"));
      return ok_status();
    }
    gint status = 0;
    if (!g_spawn_sync(
            nullptr, argv.data(), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, &error))
      return fail(take_error(error, "the program could not be started"));
    if (!g_spawn_check_wait_status(status, nullptr)) return fail("");
    return ok_status();
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_url(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown origin.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    WebRequest web;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    web.method = method ? method : "GET";
    web.path = std::string(uri).substr(kAppOrigin.size());
    if (web.method == "POST") {
      GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
      web.body = read_all(body);
      if (body) g_object_unref(body);
    }
    g_object_ref(request);
    shell->hooks_.handle_request(std::move(web), [request](WebResponse response) {
      finish_request(request, std::move(response));
      g_object_unref(request);
    });
  }

  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "The native command request is not text.");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string request = text ? text : "";
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    shell->hooks_.invoke(std::move(request), [reply, context](std::string encoded) {
      // Handed over without a copy: a reply can hold a whole clip.
      auto* owned = new std::string(std::move(encoded));
      GBytes* bytes = g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
      JSCValue* answer = jsc_value_new_string_from_bytes(context, bytes);
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      g_bytes_unref(bytes);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
    return TRUE;
  }

  // The page's bridge started: {"page": ID, "parcels": BOOL} as text.
  static void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string page_id;
    bool parcels = false;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      nlohmann::json hello = nlohmann::json::parse(text ? text : "", nullptr, false);
      g_free(text);
      if (hello.is_object()) {
        page_id = hello.value("page", std::string());
        parcels = hello.value("parcels", false);
      }
    }
    startup_mark("bridge-ready");
    static_cast<GtkShell*>(self)->hooks_.page_ready(std::move(page_id), parcels);
  }

  // A call whose bytes came beside it from the web-process extension.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (std::strcmp(webkit_user_message_get_name(message), page_bytes::kInvokeMessage) != 0) return FALSE;
    auto* shell = static_cast<GtkShell*>(self);
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    auto refuse = [message](const char* sentence) {
      std::string text = nlohmann::json{{"error", sentence}}.dump();
      webkit_user_message_send_reply(
          message, webkit_user_message_new("vellumark-reply", g_variant_new_string(text.c_str())));
    };
    if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE(page_bytes::kInvokeType))) {
      refuse("The native command request is malformed.");
      return TRUE;
    }
    const char* json = nullptr;
    gint32 index = 0;
    guint64 size = 0;
    g_variant_get(params, page_bytes::kInvokeType, &json, &index, &size);
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    std::vector<uint8_t> raw;
    bool read = false;
    // The file must hold what the message says before anything is set aside for it.
    struct stat file {};
    if (fd >= 0 && fstat(fd, &file) == 0 && file.st_size >= 0 && guint64(file.st_size) == size) {
      raw.resize(size);
      read = read_all_at(fd, raw.data(), raw.size());
    }
    if (fd >= 0) close(fd);
    if (!read) {
      refuse("The native command request's bytes could not be read.");
      return TRUE;
    }
    g_object_ref(message);
    shell->hooks_.invoke_with_bytes(json ? json : "", std::move(raw), [message](std::string reply) {
      webkit_user_message_send_reply(
          message, webkit_user_message_new("vellumark-reply", g_variant_new_string(reply.c_str())));
      g_object_unref(message);
    });
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(self)->hooks_.page_gone();
    if (event == WEBKIT_LOAD_COMMITTED) startup_mark("load-committed");
    if (event == WEBKIT_LOAD_FINISHED) startup_mark("load-finished");
  }

  static gboolean on_first_draw(GtkWidget* window, cairo_t*, gpointer) {
    startup_mark("window-drawn");
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&GtkShell::on_first_draw),
                                         nullptr);
    return FALSE;
  }

  // The page's first contentful paint, as "milliseconds ago" when it sent this.
  static void on_startup_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    double ago = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
    startup_mark("first-paint", monotonic_ms() - (ago > 0 ? ago : 0));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !is_app_url(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_active_changed(GObject* window, GParamSpec*, gpointer self) {
    static_cast<GtkShell*>(self)->hooks_.focus_changed(gtk_window_is_active(GTK_WINDOW(window)));
  }

  static void on_window_destroyed(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    // With an application its loop ends when its last window goes.
    if (!shell->app_) gtk_main_quit();
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->settings_.title.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                       return static_cast<GtkShell*>(self)->view_;
                     }),
                     self);
  }

  // Main-thread only; queued tasks check it before they run.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  WindowSettings settings_;
  ShellHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GApplication* notifier_ = nullptr;
  bool notifier_started_ = false;
  // The application on the desktop session; null in the tests and benchmarks.
  GApplication* app_ = nullptr;
  std::vector<std::string> pending_args_, argv_text_;
  GtkAccelGroup* accelerators_ = nullptr;
  bool restart_requested_ = false;
};

}  // namespace

std::unique_ptr<DesktopShell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace vm
