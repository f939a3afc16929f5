#include "word_error_rate.h"

#include <vector>

#include "domain_corpus.h"

namespace vm::transcription {

WordErrors word_errors(std::string_view reference, std::string_view hypothesis) {
  const auto ref = spoken_words(reference), hyp = spoken_words(hypothesis);
  struct Cell {
    int cost = 0, s = 0, d = 0, i = 0;
  };
  std::vector<std::vector<Cell>> t(ref.size() + 1, std::vector<Cell>(hyp.size() + 1));
  for (size_t r = 1; r <= ref.size(); ++r) t[r][0] = {static_cast<int>(r), 0, static_cast<int>(r), 0};
  for (size_t h = 1; h <= hyp.size(); ++h) t[0][h] = {static_cast<int>(h), 0, 0, static_cast<int>(h)};
  for (size_t r = 1; r <= ref.size(); ++r) {
    for (size_t h = 1; h <= hyp.size(); ++h) {
      Cell diag = t[r - 1][h - 1];
      if (ref[r - 1] != hyp[h - 1]) {
        diag.cost++;
        diag.s++;
      }
      Cell del = t[r - 1][h];
      del.cost++;
      del.d++;
      Cell ins = t[r][h - 1];
      ins.cost++;
      ins.i++;
      Cell best = diag;
      if (del.cost < best.cost) best = del;
      if (ins.cost < best.cost) best = ins;
      t[r][h] = best;
    }
  }
  const Cell& end = t[ref.size()][hyp.size()];
  return {end.s, end.d, end.i, static_cast<int>(ref.size())};
}

}  // namespace vm::transcription
