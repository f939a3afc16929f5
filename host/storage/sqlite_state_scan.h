#pragma once
// One pass over the saved-state text the notebook mirrors: checks that it is JSON
// and picks out the note and tag records with their ids and compact text, without
// building a document tree. A save runs this on the main thread for every burst of
// edits, on states of many megabytes, so it must cost about as much as reading the
// text once.

#include <string>
#include <string_view>
#include <vector>

#include "base/support.h"

namespace vm {

// One entry of the state's `notes` or `tags` array that has a string `id`.
struct MirrorRecord {
  std::string id;
  // The record as compact JSON: a view into the scanned text when it had no white
  // space between tokens (the notebook writes it that way), else `compacted`.
  std::string_view source;
  std::string compacted;
  bool needs_compaction = false;

  std::string_view json() const { return needs_compaction ? std::string_view(compacted) : source; }
};

struct ScannedLocalState {
  std::vector<MirrorRecord> notes;
  std::vector<MirrorRecord> tags;
};

// Checks `text` is one JSON value. Failure: the parser's description of the fault.
Status validate_json(std::string_view text);

// Checks `text` is one JSON value and collects the records of its top-level `notes`
// and `tags` arrays (a missing or non-array field gives none; entries without a string
// `id` are left out). The records view into `text`, which must outlive them.
Result<ScannedLocalState> scan_local_state(std::string_view text);

// The JSON text of one value with the white space between tokens removed.
std::string compact_json_text(std::string_view json);

}  // namespace vm
