#pragma once
// Per-department completion of a note, normalised exactly as the desktop
// normalises it, so both sides store and compare the same records.

#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace vms {

struct CompletionFields {
  Json map;  // null, or an object with sorted keys
  std::optional<std::string> completed_at;
  std::string completed_by;
  bool operator==(const CompletionFields&) const = default;
};

// Null stays null. Throws ApiError 400 "Department completion must be an
// object." or "Invalid department completion record.".
Json normalise_department_completion(const Json& value);

// The note's tag ids when there are any, else its primary tag id.
std::vector<std::string> completion_tag_ids(const std::vector<std::string>& tag_ids,
                                            const std::optional<std::string>& primary_tag_id);

// Normalises the map and derives the whole-note completion from it.
CompletionFields completion_fields(const Json& map, const std::vector<std::string>& tag_ids,
                                   const std::optional<std::string>& primary_tag_id,
                                   const std::optional<std::string>& completed_at,
                                   const std::string& completed_by);

// Whether a department (or, with no completion ids, the whole note) is done.
bool department_complete(const CompletionFields& fields, const std::string& tag_id);

struct CompletionChange {
  bool completes = false;  // some department went from open to done
  bool reopens = false;    // some department went from done to open
};
CompletionChange completion_change(const CompletionFields& before, const std::vector<std::string>& before_ids,
                                   const CompletionFields& after, const std::vector<std::string>& after_ids);

}  // namespace vms
