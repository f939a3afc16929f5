/*
 * Checks and normalises a note's per-department completion map and derives the whole-note
 * completion from it. normalise_department_completion rebuilds the map in sorted key order with
 * every stamp rewritten in the fixed UTC form. completion_fields combines that map with the note's
 * completion tag ids. department_complete and completion_change then compare the states before and
 * after an edit.
 */
#include "completion.h"

#include <algorithm>
#include <set>

#include "api_error.h"
#include "clock.h"

namespace vms {
namespace {

ApiError invalid_record() {
  return bad_request("Invalid department completion record.", "departmentCompletion");
}

// Rewrites any readable stamp in the fixed form, so "2025-03-04T21:05+02:00" becomes
// "2025-03-04T19:05:00.000Z" and later plain string comparisons order stamps by time.
std::string stamp(const Json& value) {
  if (!value.is_string()) throw invalid_record();
  auto ms = ms_from_iso(value.get<std::string>());
  if (!ms) throw invalid_record();
  return iso_from_ms(*ms);
}

}  // namespace

Json normalise_department_completion(const Json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_object())
    throw bad_request("Department completion must be an object.", "departmentCompletion");
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // The output is built in sorted key order whatever order the input had, so the same records
  // always serialise the same way.
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const std::string& key : keys) {
    // An empty key and the three listed names are refused outright.
    if (key.empty() || key == "__proto__" || key == "constructor" || key == "prototype")
      throw invalid_record();
    const Json& record = value.at(key);
    if (!record.is_object()) throw invalid_record();
    auto by = record.find("completedBy");
    if (by == record.end() || !by->is_string()) throw invalid_record();
    auto at = record.find("completedAt");
    // An explicit null completedAt marks a reopened department: it must carry changedAt, and its
    // completedBy is stored blank (though it still had to be a string above).
    if (at != record.end() && at->is_null()) {
      auto changed = record.find("changedAt");
      if (changed == record.end()) throw invalid_record();
      out[key] = Json{{"completedAt", nullptr}, {"completedBy", ""}, {"changedAt", stamp(*changed)}};
    } else {
      if (at == record.end()) throw invalid_record();
      // A completed record keeps only completedAt and completedBy; any changedAt it carried is
      // dropped.
      out[key] = Json{{"completedAt", stamp(*at)}, {"completedBy", by->get<std::string>()}};
    }
  }
  return out;
}

std::vector<std::string> completion_tag_ids(const std::vector<std::string>& tag_ids,
                                            const std::optional<std::string>& primary_tag_id) {
  std::vector<std::string> ids;
  if (!tag_ids.empty()) {
    // Keeps the first occurrence and skips empty ids, so {"a", "", "a", "b"} gives {"a", "b"}; the
    // primary id is used only when tag_ids is empty.
    for (const auto& id : tag_ids)
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  } else if (primary_tag_id && !primary_tag_id->empty()) {
    ids.push_back(*primary_tag_id);
  }
  return ids;
}

CompletionFields completion_fields(const Json& raw_map, const std::vector<std::string>& tag_ids,
                                   const std::optional<std::string>& primary_tag_id,
                                   const std::optional<std::string>& completed_at,
                                   const std::string& completed_by) {
  CompletionFields out;
  out.map = normalise_department_completion(raw_map);
  const auto ids = completion_tag_ids(tag_ids, primary_tag_id);
  if (out.map.is_null() || ids.empty()) {
    // With no usable map or no ids, the note's own stamp is kept, normalised when readable and
    // passed through as given when not; completed_by is set only alongside it.
    if (completed_at) {
      auto ms = ms_from_iso(*completed_at);
      out.completed_at = ms ? iso_from_ms(*ms) : *completed_at;
      out.completed_by = completed_by;
    }
    return out;
  }
  std::optional<std::string> latest;
  std::string latest_by;
  for (const auto& id : ids) {
    auto it = out.map.find(id);
    // One department without a string completedAt leaves the whole note open: completed_at stays
    // empty and completed_by blank, though the map is still returned.
    if (it == out.map.end() || !(*it)["completedAt"].is_string()) return out;
    std::string at = (*it)["completedAt"].get<std::string>();
    // The latest stamp wins by text order, which is valid because every stamp was normalised; with
    // a at 10:00 and b at 12:00, the note is completed at 12:00 by b's completer. On a tie the
    // earlier id keeps it.
    if (!latest || at > *latest) {
      latest = at;
      latest_by = (*it)["completedBy"].get<std::string>();
    }
  }
  out.completed_at = latest;
  out.completed_by = latest_by;
  return out;
}

bool department_complete(const CompletionFields& fields, const std::string& tag_id) {
  // Without a map, every department reports the whole note's state.
  if (fields.map.is_null()) return fields.completed_at.has_value();
  auto it = fields.map.find(tag_id);
  return it != fields.map.end() && (*it)["completedAt"].is_string();
}

CompletionChange completion_change(const CompletionFields& before, const std::vector<std::string>& before_ids,
                                   const CompletionFields& after, const std::vector<std::string>& after_ids) {
  CompletionChange change;
  // When either side has no ids, the whole-note stamps are compared as well, since a per-id
  // comparison alone could miss the change.
  if (after_ids.empty() || before_ids.empty()) {
    bool was = before.completed_at.has_value(), is = after.completed_at.has_value();
    change.completes = !was && is;
    change.reopens = was && !is;
  }
  std::set<std::string> ids(before_ids.begin(), before_ids.end());
  ids.insert(after_ids.begin(), after_ids.end());
  // Both flags can end up true at once, as when one department completes while another reopens in
  // the same edit.
  for (const auto& id : ids) {
    bool was = department_complete(before, id), is = department_complete(after, id);
    change.completes = change.completes || (!was && is);
    change.reopens = change.reopens || (was && !is);
  }
  return change;
}

}  // namespace vms
