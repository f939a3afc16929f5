/*
 * Tests how deep links become tokens and how those tokens reach the page. token_from_deep_link
 * takes a link and a kind, and clean_token does the final trimming and character check.
 * handle_deep_link_urls runs each link of one event through them, emits one event per accepted
 * link and queues its token in the shared DeepLinkState, from which the take_pending_* commands
 * drain it. The cases pin the accepted link shapes, the token character set and the cap on queued
 * tokens.
 */
#include "app/deep_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/command_registry.h"

namespace vm {
namespace {

// One table row: the link, the kind asked for, and the token expected, or nullopt when the link
// must be refused.
struct TokenCase {
  const char* link;
  const char* kind;
  std::optional<std::string> token;
};

class TokenFromDeepLink : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenFromDeepLink, ExtractsOnlyAcceptedTokens) {
  const auto& c = GetParam();
  EXPECT_EQ(token_from_deep_link(c.link, c.kind), c.token) << c.link;
}

INSTANTIATE_TEST_SUITE_P(
    Links, TokenFromDeepLink,
    ::testing::Values(
        // The documented examples.
        TokenCase{"vellumark://invite/abc123", "invite", "abc123"},
        TokenCase{"vellumark:invite/abc123/", "invite", "abc123"},
        TokenCase{"vellumark://invite?team=x&token=abc-1.2_3", "invite", "abc-1.2_3"},
        TokenCase{"tallowbook:///invite/abc123#x", "invite", "abc123"},
        TokenCase{"vellumark://invite/abc%20123", "invite", std::nullopt},
        TokenCase{"vellumark://join/abc123", "invite", std::nullopt},
        // Password resets, and each kind refusing the other's links.
        TokenCase{"vellumark://password-reset/R3set_tok.en", "password-reset", "R3set_tok.en"},
        TokenCase{"tallowbook:password-reset?token=xyz", "password-reset", "xyz"},
        TokenCase{"vellumark://password-reset/abc", "invite", std::nullopt},
        TokenCase{"vellumark://invite/abc", "password-reset", std::nullopt},
        // White space around the link, query and fragment after the token.
        TokenCase{"  vellumark://invite/abc123 \n", "invite", "abc123"},
        TokenCase{"vellumark://invite/abc123?utm=mail", "invite", "abc123"},
        TokenCase{"vellumark://invite?token=abc#frag", "invite", "abc"},
        TokenCase{"vellumark://invite?token=first&token=second", "invite", "first"},
        TokenCase{"vellumark://invite?tokens=abc&token=def", "invite", "def"},
        // Refusals: prefix only, kind word only, empty tokens, other characters.
        TokenCase{"vellumark:", "invite", std::nullopt}, TokenCase{"vellumark://", "invite", std::nullopt},
        TokenCase{"vellumark://invite", "invite", std::nullopt},
        TokenCase{"vellumark://invite/", "invite", std::nullopt},
        TokenCase{"vellumark://invite/?x", "invite", std::nullopt},
        TokenCase{"vellumark://invite?team=x", "invite", std::nullopt},
        TokenCase{"vellumark://invite?token", "invite", std::nullopt},
        TokenCase{"vellumark://invite?token=", "invite", std::nullopt},
        TokenCase{"vellumark://invitation/abc", "invite", std::nullopt},
        TokenCase{"vellumark://invite/a/b", "invite", std::nullopt},
        TokenCase{"vellumark://invite/abc+def", "invite", std::nullopt},
        TokenCase{"vellumark://invite/ab\xc3\xa9", "invite", std::nullopt},
        TokenCase{"vellumark://invite/abc 123", "invite", std::nullopt},
        // Schemes match exactly, case included.
        TokenCase{"Vellumark://invite/abc123", "invite", std::nullopt},
        TokenCase{"https://invite/abc123", "invite", std::nullopt},
        TokenCase{"xvellumark://invite/abc123", "invite", std::nullopt},
        TokenCase{"", "invite", std::nullopt}));

// clean_token strips surrounding spaces and slashes and cuts at the first ? or #, then refuses an
// empty rest or a percent escape; from "abc?x=1#y" only "abc" is left.
TEST(CleanToken, CutsTrimsAndRefuses) {
  EXPECT_EQ(clean_token(" /abc/ "), "abc");
  EXPECT_EQ(clean_token("abc?x=1#y"), "abc");
  EXPECT_EQ(clean_token("A-z.0_9"), "A-z.0_9");
  EXPECT_EQ(clean_token("///"), std::nullopt);
  EXPECT_EQ(clean_token(""), std::nullopt);
  EXPECT_EQ(clean_token("abc%41"), std::nullopt);
}

struct Emitted {
  std::string event;
  nlohmann::json payload;
};

// Each test gets its own DeepLinkState and captures every emitted event, so queues and events
// never carry over between tests.
struct DeepLinkFixture : ::testing::Test {
  DeepLinkFixture() {
    services.deep_links = std::make_shared<DeepLinkState>();
    services.emit_event = [this](const std::string& event, const nlohmann::json& payload) {
      emitted.push_back({event, payload});
    };
  }
  // Runs a command through the fully registered table; on failure it records the error and returns
  // an empty Json, so the test's comparison fails instead of dereferencing an error result.
  Json call(const char* command) {
    CommandContext ctx{services, nullptr};
    auto result = table.run(command, Json::object(), ctx);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? *result : Json();
  }
  HostServices services;
  CommandTable table = build_command_table();
  std::vector<Emitted> emitted;
};

TEST_F(DeepLinkFixture, ALinkIsKeptForCollectionAndAnnounced) {
  handle_deep_link_urls({"vellumark://invite/abc123"}, services);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "vellumark-invite-link");
  // The payload holds the token and the link as given; the dump lists keys alphabetically, the
  // default ordering of nlohmann::json objects.
  EXPECT_EQ(emitted[0].payload.dump(), R"({"token":"abc123","url":"vellumark://invite/abc123"})");
  EXPECT_EQ(call("take_pending_invite_tokens"), Json::array({"abc123"}));
  // Collecting empties the list.
  EXPECT_EQ(call("take_pending_invite_tokens"), Json::array());
  EXPECT_EQ(call("take_pending_password_reset_tokens"), Json::array());
}

TEST_F(DeepLinkFixture, LinksOfOneEventAreHandledInOrderAndEachKindOnce) {
  handle_deep_link_urls({"vellumark://invite/one", "vellumark://password-reset/two", "vellumark://join/x",
                         "tallowbook://invite?token=three"},
                        services);
  // The join link is dropped, so four links give three events in the order given, and the tokens
  // go to a separate queue per kind.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].event, "vellumark-invite-link");
  EXPECT_EQ(emitted[1].event, "vellumark-password-reset-link");
  EXPECT_EQ(emitted[1].payload["token"], "two");
  EXPECT_EQ(emitted[2].payload["url"], "tallowbook://invite?token=three");
  EXPECT_EQ(call("take_pending_invite_tokens"), Json::array({"one", "three"}));
  EXPECT_EQ(call("take_pending_password_reset_tokens"), Json::array({"two"}));
}

TEST_F(DeepLinkFixture, RefusedLinksLeaveNoTrace) {
  handle_deep_link_urls({"vellumark://invite/abc%20123", "vellumark://invite/", "vellumark://unknown/abc",
                         "https://example.com/invite/abc"},
                        services);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(call("take_pending_invite_tokens"), Json::array());
  EXPECT_EQ(call("take_pending_password_reset_tokens"), Json::array());
}

TEST_F(DeepLinkFixture, AFloodKeepsOnlyTheNewestTokens) {
  std::vector<std::string> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back("vellumark://invite/t" + std::to_string(i));
  handle_deep_link_urls(flood, services);
  EXPECT_EQ(emitted.size(), 1000u);
  Json kept = call("take_pending_invite_tokens");
  // Every link is still announced, but the queue keeps only the last kMaxPendingTokens: with 1000
  // links the first kept is t(1000 − kMaxPendingTokens) and the last t999.
  ASSERT_EQ(kept.size(), DeepLinkState::kMaxPendingTokens);
  EXPECT_EQ(kept.front(), "t" + std::to_string(1000 - DeepLinkState::kMaxPendingTokens));
  EXPECT_EQ(kept.back(), "t999");
}

TEST_F(DeepLinkFixture, CollectingWithoutTheStateFails) {
  services.deep_links.reset();
  CommandContext ctx{services, nullptr};
  auto result = table.run("take_pending_invite_tokens", Json::object(), ctx);
  ASSERT_FALSE(result.ok());
  // Without a DeepLinkState the take command fails rather than answering with an empty list.
  EXPECT_EQ(result.error(), "Deep link state lock failed.");
}

}  // namespace
}  // namespace vm
