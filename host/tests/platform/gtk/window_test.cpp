// The main window as the window system sees it: its page opens at 1320 x 860 (the
// menu bar comes on top) titled "Vellumark", refuses to become smaller than
// 1024 x 700, and grows freely. Needs a
// display; skipped without one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "bridge/content_security_policy.h"
#include "platform/gtk/gtk_shell.h"

namespace vm {
namespace {

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

void PrintTo(const Size& s, std::ostream* out) { *out << s.width << " x " << s.height; }

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at; at = at->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(at->data));
    if (title && std::string(title) == "Vellumark") found = GTK_WINDOW(at->data);
  }
  g_list_free(windows);
  return found;
}

// The page's size: what the webview is given, below the menu bar.
GtkWidget* page_widget(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!GTK_IS_BOX(child)) return child;
  GtkWidget* page = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(child));
  for (GList* at = children; at; at = at->next)
    if (!GTK_IS_MENU_BAR(at->data)) page = GTK_WIDGET(at->data);
  g_list_free(children);
  return page;
}

Size inner_size(GtkWindow* window) {
  GtkAllocation a{};
  gtk_widget_get_allocation(page_widget(window), &a);
  return {a.width, a.height};
}

// What the window holds above the page (the menu bar).
int above_page(GtkWindow* window) {
  GtkAllocation all{};
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(window)), &all);
  return all.height - inner_size(window).height;
}

// Runs the event loop until `done` holds, or for at most `limit_ms`.
bool pump_until(const std::function<bool()>& done, int limit_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

bool pump_for(int ms) {
  return pump_until([] { return false; }, ms);
}

TEST(MainWindow, OpensAt1320By860AndRefusesToBecomeSmallerThan1024By700) {
  auto shell = make_gtk_shell();
  HostServices services;
  services.platform = shell.get();
  CommandTable table;
  ShellTransport transport(*shell);
  Bridge bridge(table, services, transport);
  const std::string page = "<!doctype html><title>Window test</title><p>window</p>";
  uLongf packed_size = compressBound(page.size());
  std::vector<unsigned char> packed(packed_size);
  compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(page.data()), page.size(), 6);
  std::vector<EmbeddedAsset> assets = {{"index.html", packed.data(), packed_size, page.size()}};
  const std::string csp = content_security_policy("");

  auto dir = std::filesystem::temp_directory_path() / ("vm-window-test-" + std::to_string(::getpid()));
  WindowSettings settings = main_window_settings([](const char*) -> const char* { return nullptr; });
  settings.data_dir = dir / "data";
  settings.cache_dir = dir / "cache";
  auto built = shell->build(settings, desktop_hooks(bridge, assets, csp));
  if (!built) GTEST_SKIP() << "no display: " << built.error();

  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr) << "one window titled Vellumark";
  ASSERT_TRUE(
      pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && inner_size(window).width > 1; }));
  EXPECT_EQ(inner_size(window), (Size{1320, 860}));
  EXPECT_GT(above_page(window), 0) << "a menu bar above the page";
  EXPECT_TRUE(gtk_window_get_resizable(window));

  struct Case {
    Size asked, expected;
  } cases[] = {
      {{500, 400}, {1024, 700}},   // both below the minimum
      {{800, 900}, {1024, 900}},   // too narrow only
      {{1200, 300}, {1200, 700}},  // too low only
      {{1500, 950}, {1500, 950}},  // larger is fine
      {{1024, 700}, {1024, 700}},  // the minimum itself
  };
  for (const auto& c : cases) {
    gtk_window_resize(window, c.asked.width, c.asked.height + above_page(window));
    pump_until([&] { return inner_size(window) == c.expected; }, 3000);
    pump_for(50);
    EXPECT_EQ(inner_size(window), c.expected) << "asked for " << c.asked.width << " x " << c.asked.height;
  }

  shell->quit();
  pump_for(50);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vm
