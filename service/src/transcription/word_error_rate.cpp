/*
 * Counts word errors with an edit-distance table over the spoken-word forms of both texts, in
 * which each cell carries its own substitution, deletion and insertion counts and the step that
 * reached it. word_errors reads the counts from the final cell, and heard_words walks the steps
 * back from that cell to mark which reference words were matched. Both build the same table, so
 * the marks follow the alignment that was counted.
 */
#include "word_error_rate.h"

#include <vector>

#include "domain_corpus.h"

namespace vm::transcription {
namespace {

enum class Step { none, match, substitution, deletion, insertion };

struct Cell {
  int cost = 0, s = 0, d = 0, i = 0;
  Step step = Step::none;
};

// The edit table between the two word lists; the last cell holds the counts
// and each cell the step that reached it.
std::vector<std::vector<Cell>> edit_table(const std::vector<std::string>& ref,
                                          const std::vector<std::string>& hyp) {
  // t[0][0] keeps the default cell, with cost 0 and step none. The first column is all deletions
  // and the first row all insertions, so a backward walk along an edge never steps below index 0.
  std::vector<std::vector<Cell>> t(ref.size() + 1, std::vector<Cell>(hyp.size() + 1));
  for (size_t r = 1; r <= ref.size(); ++r)
    t[r][0] = {static_cast<int>(r), 0, static_cast<int>(r), 0, Step::deletion};
  for (size_t h = 1; h <= hyp.size(); ++h)
    t[0][h] = {static_cast<int>(h), 0, 0, static_cast<int>(h), Step::insertion};
  for (size_t r = 1; r <= ref.size(); ++r) {
    for (size_t h = 1; h <= hyp.size(); ++h) {
      Cell diag = t[r - 1][h - 1];
      diag.step = Step::match;
      if (ref[r - 1] != hyp[h - 1]) {
        diag.cost++;
        diag.s++;
        diag.step = Step::substitution;
      }
      Cell del = t[r - 1][h];
      del.cost++;
      del.d++;
      del.step = Step::deletion;
      Cell ins = t[r][h - 1];
      ins.cost++;
      ins.i++;
      ins.step = Step::insertion;
      // Only a strictly lower cost replaces the diagonal, so ties go to diagonal, then deletion,
      // then insertion. For ref "a b" and hyp "a c", cell (2,2) takes a substitution at cost 1
      // rather than a deletion plus an insertion at cost 2.
      Cell best = diag;
      if (del.cost < best.cost) best = del;
      if (ins.cost < best.cost) best = ins;
      t[r][h] = best;
    }
  }
  return t;
}

}  // namespace

WordErrors word_errors(std::string_view reference, std::string_view hypothesis) {
  const auto ref = spoken_words(reference), hyp = spoken_words(hypothesis);
  const auto t = edit_table(ref, hyp);
  const Cell& end = t[ref.size()][hyp.size()];
  // An empty reference gives reference_words 0, and WordErrors::rate then returns 0.
  return {end.s, end.d, end.i, static_cast<int>(ref.size())};
}

std::vector<HeardWord> heard_words(std::string_view reference, std::string_view hypothesis) {
  const auto ref = spoken_words(reference), hyp = spoken_words(hypothesis);
  const auto t = edit_table(ref, hyp);
  std::vector<HeardWord> out(ref.size());
  for (size_t r = 0; r < ref.size(); ++r) out[r].word = ref[r];
  size_t r = ref.size(), h = hyp.size();
  while (r > 0 || h > 0) {
    switch (t[r][h].step) {
      case Step::match:
        out[r - 1].heard = true;
        [[fallthrough]];
      case Step::substitution:
        --r;
        --h;
        break;
      case Step::deletion:
        --r;
        break;
      // Takes the insertion steps. The walk stops on reaching t[0][0], the only cell left at
      // Step::none.
      default:
        --h;
        break;
    }
  }
  return out;
}

}  // namespace vm::transcription
