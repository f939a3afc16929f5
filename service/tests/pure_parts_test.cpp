// The service's pure parts: time texts, the change clock, capabilities,
// completion normalisation.

#include <gtest/gtest.h>

#include "api_error.h"
#include "capabilities.h"
#include "change_clock.h"
#include "clock.h"
#include "completion.h"
#include "server.h"

namespace vms {
namespace {

// Plain HTTP is served only where nothing beyond this machine can connect.
TEST(ListeningAddress, OnlyLoopbackLiteralsAndLocalhostCountAsLoopback) {
  // Any 127.x.x.x literal counts as loopback, as do both spellings of the IPv6 loopback and the
  // bare name localhost. Wildcards, private addresses, names that merely start with 127 or
  // localhost, the empty host and an IPv4-mapped address do not.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1", "localhost"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "127.example.com", "127.0.0.1.example.com",
                           "128.0.0.1", "", "localhost.example.com", "::ffff:10.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// Formatting gives a fixed-width text with milliseconds and a Z, so parsing it back must return
// the same number. The -1 case shows that negative values fall into the previous second and print
// as 23:59:59.999, not as a negative fraction.
TEST(TimeText, FixedWidthIsoRoundTrips) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1741115100123, "2025-03-04T19:05:00.123Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_from_ms(c.ms), c.text);
    EXPECT_EQ(ms_from_iso(c.text), c.ms) << c.text;
  }
}

// Offsets in either form are shifted to UTC, so 20:05+01:00 and 14:05-0500 both give 19:05Z.
// Missing seconds read as zero and extra fraction digits are cut to milliseconds (.1234567 gives
// +123). A missing zone reads as UTC and a bare date as its midnight. Impossible dates,
// out-of-range hours, trailing text and empty input give no value.
TEST(TimeText, ReadsLenientFormsAndRefusesGarbage) {
  const int64_t at = 1741115100000;  // 2025-03-04T19:05:00Z
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2025-03-04T19:05:00Z", at},
      {"2025-03-04T20:05:00+01:00", at},
      {"2025-03-04T14:05:00-0500", at},
      {"2025-03-04T19:05Z", at},
      {"2025-03-04T19:05:00.1234567Z", at + 123},
      {"2025-03-04T19:05:00", at},
      {"2025-03-04", at - (19 * 3600 + 5 * 60) * 1000LL},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-03-04T25:00:00Z", std::nullopt},
      {"2025-03-04T19:05:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_from_iso(c.text), c.ms) << c.text;
}

// Tracing the inputs: 1000 with last 0 gives 1000, the repeated 1000s give 1001 and 1002, the
// backward steps 999 and 500 still give 1003 and 1004, and 2000 jumps ahead to 2000 and then 2001.
// Each result is the larger of now and last plus one.
TEST(ChangeClock, StrictlyIncreasingWithinAMillisecondAndAcrossBackwardSteps) {
  int64_t last = 0;
  std::vector<int64_t> issued;
  for (int64_t now : {1000, 1000, 1000, 999, 500, 2000, 2000}) {
    // Feeding each result back as last is what chains the sequence. Starting at 0 lets the first
    // clock value through unchanged.
    last = next_change_ms(now, last);
    issued.push_back(last);
  }
  EXPECT_EQ(issued, (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004, 2000, 2001}));
  // Text order equals clock order for the issued values.
  for (size_t i = 1; i < issued.size(); ++i) EXPECT_LT(iso_from_ms(issued[i - 1]), iso_from_ms(issued[i]));
}

// Each string is one capability row, and its character r says whether kRoles[r] holds that
// capability; for example, the ninth row YY.... grants only owner and admin. An unknown role such
// as superuser is refused even the first capability.
TEST(Capabilities, TableMatchesTheDesktopRoleTable) {
  // Rows in capability order; columns owner, admin, member, mobile, recorder, viewer.
  const char* expected[] = {"YYY..Y", "YYYYY.", "YYYYY.", "YYY...", "YYY...", "YYY...", "YYY...",
                            "YYY...", "YY....", "YY....", "YYYY.Y", "YYY...", "YYYY..", "YY...."};
  for (size_t c = 0; c < kCapabilityCount; ++c) {
    for (size_t r = 0; r < kRoles.size(); ++r) {
      EXPECT_EQ(role_has(kRoles[r], static_cast<Capability>(c)), expected[c][r] == 'Y')
          << capability_name(static_cast<Capability>(c)) << " for " << kRoles[r];
    }
  }
  EXPECT_FALSE(role_has("superuser", Capability::canUseDesktop));
}

// The map must yield exactly kCapabilityCount keys, starting with canUseDesktop and ending with
// canManageMessages, which is capability order and not alphabetical order. Each value is the
// role's answer; here member may edit notes but not delete them.
TEST(Capabilities, MapHasAllFourteenKeysInOrder) {
  Json map = capability_map("member");
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), kCapabilityCount);
  EXPECT_EQ(keys.front(), "canUseDesktop");
  EXPECT_EQ(keys.back(), "canManageMessages");
  EXPECT_EQ(map["canDeleteNotes"], false);
  EXPECT_EQ(map["canEditNotes"], true);
}

// Offsets are rewritten to the fixed Z form. A null completedAt clears completedBy to empty while
// changedAt is kept and normalised. Department keys come out sorted, so lighting precedes sound. A
// null map stays null.
TEST(Completion, NormalisesRecordsAndSortsKeys) {
  Json in = Json::parse(R"({"sound": {"completedAt": "2025-03-04T20:05:00+01:00", "completedBy": "Sam"},
                             "lighting": {"completedAt": null, "completedBy": "ignored", "changedAt": "2025-03-04T19:00:00Z"}})");
  Json out = normalise_department_completion(in);
  EXPECT_EQ(out.dump(),
            R"({"lighting":{"completedAt":null,"completedBy":"","changedAt":"2025-03-04T19:00:00.000Z"},)"
            R"("sound":{"completedAt":"2025-03-04T19:05:00.000Z","completedBy":"Sam"}})");
  EXPECT_TRUE(normalise_department_completion(nullptr).is_null());
}

// Each refusal is an ApiError with status 400. A non-object map gets one text. A bad record gets
// the other: an empty or __proto__ key, a non-object record, an unreadable time, a non-string
// completedBy, or a null completedAt with no changedAt beside it.
TEST(Completion, RefusesMalformedMaps) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"([])", "Department completion must be an object."},
      {R"("done")", "Department completion must be an object."},
      {R"({"": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": ""}})",
       "Invalid department completion record."},
      {R"({"__proto__": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": ""}})",
       "Invalid department completion record."},
      {R"({"sound": []})", "Invalid department completion record."},
      {R"({"sound": {"completedAt": "soon", "completedBy": ""}})", "Invalid department completion record."},
      {R"({"sound": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": 7}})",
       "Invalid department completion record."},
      {R"({"sound": {"completedAt": null, "completedBy": ""}})", "Invalid department completion record."},
  };
  for (const auto& c : cases) {
    try {
      normalise_department_completion(Json::parse(c.json));
      // This line is reached only when nothing was thrown, so an accepted input fails the test.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.text, c.text) << c.json;
    }
  }
}

// When every tagged department is done, the latest completedAt and its completer win. One open
// department leaves the note open with an empty completedBy, even over sent values. With no tags,
// the primary tag is used instead. With no map, or with neither tags nor a primary tag, the sent
// values are kept, normalised, and completedBy empties when no time was sent.
TEST(Completion, DerivesWholeNoteCompletion) {
  Json both = Json::parse(R"({"sound": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": "Sam"},
                               "lighting": {"completedAt": "2025-03-04T19:30:00Z", "completedBy": "Lee"}})");
  Json one = Json::parse(R"({"sound": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": "Sam"}})");
  struct Case {
    const char* name;
    Json map;
    std::vector<std::string> tags;
    std::optional<std::string> primary;
    std::optional<std::string> sent_at;
    std::string sent_by;
    std::optional<std::string> at;
    std::string by;
  } cases[] = {
      {"all departments done: latest wins",
       both,
       {"sound", "lighting"},
       std::nullopt,
       std::nullopt,
       "",
       "2025-03-04T19:30:00.000Z",
       "Lee"},
      {"one of two done",
       one,
       {"sound", "lighting"},
       std::nullopt,
       "2025-03-04T19:00:00Z",
       "Sam",
       std::nullopt,
       ""},
      {"primary tag stands in for empty tags",
       one,
       {},
       "sound",
       std::nullopt,
       "",
       "2025-03-04T19:00:00.000Z",
       "Sam"},
      {"no map keeps sent values",
       nullptr,
       {"sound"},
       std::nullopt,
       "2025-03-04T19:00:00Z",
       "Kim",
       "2025-03-04T19:00:00.000Z",
       "Kim"},
      {"no map and not complete empties completedBy",
       nullptr,
       {"sound"},
       std::nullopt,
       std::nullopt,
       "Kim",
       std::nullopt,
       ""},
      {"untagged note keeps sent values",
       one,
       {},
       std::nullopt,
       "2025-03-04T18:00:00Z",
       "Kim",
       "2025-03-04T18:00:00.000Z",
       "Kim"},
  };
  for (const auto& c : cases) {
    CompletionFields f = completion_fields(c.map, c.tags, c.primary, c.sent_at, c.sent_by);
    EXPECT_EQ(f.completed_at, c.at) << c.name;
    EXPECT_EQ(f.completed_by, c.by) << c.name;
  }
}

// Marking sound done counts as completing, although the whole note stays open with lighting
// pending. Undoing it counts as reopening. Swapping which department is done counts as both.
TEST(Completion, ClassifiesChangesAsCompletingOrReopening) {
  std::vector<std::string> ids = {"sound", "lighting"};
  auto fields = [&](const char* json) {
    return completion_fields(Json::parse(json), ids, std::nullopt, std::nullopt, "");
  };
  auto open = fields("{}");
  auto sound_done = fields(R"({"sound": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": "Sam"}})");
  auto light_done = fields(R"({"lighting": {"completedAt": "2025-03-04T19:00:00Z", "completedBy": "Sam"}})");
  auto c1 = completion_change(open, ids, sound_done, ids);
  EXPECT_TRUE(c1.completes);
  EXPECT_FALSE(c1.reopens);
  auto c2 = completion_change(sound_done, ids, open, ids);
  EXPECT_FALSE(c2.completes);
  EXPECT_TRUE(c2.reopens);
  auto c3 = completion_change(sound_done, ids, light_done, ids);
  EXPECT_TRUE(c3.completes);
  EXPECT_TRUE(c3.reopens);
}

}  // namespace
}  // namespace vms
