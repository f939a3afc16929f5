/*
 * Checks the menu the host builds and what its own items do when chosen: the submenu labels in
 * order, the first submenu's items in order, the recording hint's flags, and which menu ids turn
 * into page events. Item ids and event names are compared as exact strings, so renaming either
 * side breaks these tests.
 */
#include "app/app_menu.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vm {
namespace {

TEST(AppMenu, HasTheSubmenusAndOurItemsInOrder) {
  auto menu = build_app_menu();
  std::vector<std::string> labels;
  for (const auto& submenu : menu) labels.push_back(submenu.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"_Vellumark", "_File", "_Edit", "_View", "_Window", "_Help"}));

  std::vector<std::string> app_items;
  for (const auto& item : menu[0].items)
    app_items.push_back(item.role == MenuRole::Separator ? "-" : item.label);
  EXPECT_EQ(app_items,
            (std::vector<std::string>{"_About Vellumark", "-", "Hold to record", "Audio _Settings...",
                                      "_Third-Party Notices...", "-", "_Quit"}));
  const MenuItem& hint = menu[0].items[2];
  EXPECT_EQ(hint.id, "vellumark_recording_shortcut_hint");
  EXPECT_FALSE(hint.enabled);
  // Space stays with the page, which records while it is held.
  EXPECT_EQ(hint.accelerator, "space");
  EXPECT_TRUE(hint.accelerator_hint_only);
  EXPECT_EQ(menu[0].items[3].id, "vellumark_audio_settings");
  EXPECT_EQ(menu[0].items[4].id, "vellumark_third_party_notices");
  // Index 2 is the Edit submenu; each of its non-separator items must have accelerator_hint_only
  // set.
  for (const auto& item : menu[2].items)
    if (item.role != MenuRole::Separator) EXPECT_TRUE(item.accelerator_hint_only) << item.label;
}

TEST(AppMenu, OurItemsSendTheirEvents) {
  HostServices services;
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  services.emit_event = [&](const std::string& event, const nlohmann::json& payload) {
    sent.emplace_back(event, payload);
  };
  int notices_read = 0;
  auto notices = [&] {
    ++notices_read;
    return std::string("# Third-Party Notices\n");
  };
  // Four ids go in and only two events come out: the disabled hint and the unknown id emit
  // nothing.
  handle_menu_event("vellumark_audio_settings", services, notices);
  handle_menu_event("vellumark_third_party_notices", services, notices);
  handle_menu_event("vellumark_recording_shortcut_hint", services, notices);
  handle_menu_event("something_else", services, notices);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "vellumark-audio-settings");
  EXPECT_TRUE(sent[0].second.is_null());
  EXPECT_EQ(sent[1].first, "vellumark-third-party-notices");
  // The notices text is sent as the payload itself, not wrapped in an object.
  EXPECT_EQ(sent[1].second, "# Third-Party Notices\n");
  // Unpacked when asked for only.
  EXPECT_EQ(notices_read, 1);
}

}  // namespace
}  // namespace vm
