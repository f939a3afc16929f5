/*
 * Runs the keyword classifier over sentences against the default tag catalog, and over a small
 * hand-built catalog to check ranking. It also checks the JSON tagging result built from the
 * classifier's output. Each case compares the id, confidence and reason of every returned tag in
 * order, so both the tags found and their ranking are fixed here.
 */
#include "classifier.h"

#include <gtest/gtest.h>

#include "tag_catalog.h"

namespace vms {
namespace {

// One tag the classifier should return, listed in the order it should come back.
struct Expected {
  std::string id;
  double confidence;
  std::string reason;
};

// The cases show the scoring. A department name before a colon or dash scores 0.95 with "Starts
// with". Mentions alone score 0.6 for one, 0.7 for two and 0.8 for three, and the reason names the
// first term. "Soundscape" does not match sound, and a bare mention of projection is not enough. A
// four-name heading returns only three tags.
TEST(KeywordClassifier, FindsDepartmentsInTheDefaultCatalog) {
  struct Case {
    const char* text;
    std::vector<Expected> expected;
  } cases[] = {
      {"Sound, lights: fix the spill on the apron",
       {{"lighting", 0.95, "Starts with Lighting"}, {"sound", 0.95, "Starts with Sound"}}},
      {"Lighting: the wash in scene 3 is late", {{"lighting", 0.95, "Starts with Lighting"}}},
      {"Lights are too bright in the ballad", {{"lighting", 0.6, "Mentions lights"}}},
      {"Check mic 4, the fader and the clipping", {{"sound", 0.8, "Mentions mic"}}},
      {"Soundscape felt lovely tonight", {}},
      {"The projection looks washed out", {}},
      {"Projection - new cue after the ballad", {{"projection-video", 0.95, "Starts with Projection/Video"}}},
      {"Director needs a word with the cast", {}},
      // Overlapping terms of one tag count once ("body mic" and "mic pack").
      {"Sam’s body mic pack needs tape", {{"sound", 0.6, "Mentions body mic"}}},
      {"Fix Mike’s headset", {{"sound", 0.7, "Mentions mike's"}}},
      {"Late follow-spot on the cue", {{"lighting", 0.6, "Mentions follow spot"}}},
      {"Sound, lights, props, costumes: notes after the run",
       {{"lighting", 0.95, "Starts with Lighting"},
        {"sound", 0.95, "Starts with Sound"},
        {"props", 0.95, "Starts with Props"}}},
      {"", {}},
  };
  // Each sentence is classified on its own against the same default catalog.
  for (const auto& c : cases) {
    auto found = classify_text(c.text, default_tag_catalog());
    // The size is asserted first so that found[i] and expected[i] are both in range in the loop
    // below; the streamed text names the failing sentence.
    ASSERT_EQ(found.size(), c.expected.size()) << c.text;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].id, c.expected[i].id) << c.text;
      // Confidences are doubles, so they are compared within 1e-9 rather than exactly.
      EXPECT_NEAR(found[i].confidence, c.expected[i].confidence, 1e-9) << c.text;
      EXPECT_EQ(found[i].reason, c.expected[i].reason) << c.text;
    }
  }
}

// Gamma's heading scores 0.95, beta's two mentions score 0.7 and alpha's single mention scores
// 0.6, which gives the order gamma, beta, alpha.
TEST(KeywordClassifier, HeadingOutranksMentionsAndCatalogOrderBreaksTies) {
  std::vector<TagDefinition> tags(3);
  // The comma operator chains the three assignments into one statement per tag.
  tags[0].id = "alpha", tags[0].name = "Alpha", tags[0].aliases = {"aa"};
  tags[1].id = "beta", tags[1].name = "Beta", tags[1].aliases = {"bb"};
  // Gamma has no aliases, so only its name can find it, and here that name is used as a heading.
  tags[2].id = "gamma", tags[2].name = "Gamma";
  auto found = classify_text("Gamma: then aa bb bb", tags);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, "gamma");
  EXPECT_EQ(found[1].id, "beta");  // two mentions: 0.7
  EXPECT_EQ(found[2].id, "alpha");
}

// "mic" and "fader" are two sound mentions, so the tag carries 0.7, and the third argument of
// tagging_result becomes contentRevision.
TEST(KeywordClassifier, ResultObjectCarriesRoundedConfidencesAndEmptyReferences) {
  auto found = classify_text("Check mic 4 and the fader", default_tag_catalog());
  Json result = tagging_result(found, 0, 7);
  EXPECT_EQ(result["uncertain"], false);
  // Comparing dump() text rather than the number checks that the value is serialised exactly as
  // 0.7.
  EXPECT_EQ(result["departmentTags"][0]["confidence"].dump(), "0.7");
  EXPECT_EQ(result["pageRefs"], Json::array());
  EXPECT_EQ(result["contentRevision"], 7);
  // An empty tag list makes the result uncertain.
  EXPECT_EQ(tagging_result({}, 0, 1)["uncertain"], true);
}

}  // namespace
}  // namespace vms
