#pragma once
// The keyword classifier: finds the departments a note's text is about from
// the names and aliases of the team's live tags. Deterministic and local, so
// the same text always gets the same tags. Used by note classification and by
// clip processing.

#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "tag_catalog.h"

namespace vms {

inline constexpr const char* kClassifierName = "keyword-classifier";
inline constexpr const char* kClassifierModel = "keyword-classifier-1";
inline constexpr const char* kClassifierRulesVersion = "keywords-1";
inline constexpr size_t kClassifierMaxTags = 3;

struct DepartmentMatch {
  std::string id;
  double confidence = 0;
  std::string reason;
  bool operator==(const DepartmentMatch&) const = default;
};

// Matches ordered by confidence, then catalog order; at most three. Empty
// means uncertain. `tags` are the team's live tags in catalog order.
std::vector<DepartmentMatch> classify_text(std::string_view text, const std::vector<TagDefinition>& tags);

// The tagging result object clients store on a note (aiTagging).
Json tagging_result(const std::vector<DepartmentMatch>& matches, int64_t classified_at_ms,
                    int64_t content_revision);

}  // namespace vms
