#pragma once
// A backed-off n-gram model in ARPA text form, estimated from a small corpus
// with absolute discounting. Small enough to rebuild in milliseconds whenever a
// team's catalog changes.

#include <string>
#include <vector>

#include "domain_corpus.h"

namespace vm::transcription {

struct LanguageModelOptions {
  int order = 3;
  double discount = 0.5;
  // Words listed here but absent from the corpus still get a unigram, so a new
  // alias is recognisable before anyone has said it in a note.
  std::vector<std::string> extra_words;
  // Pseudo-count of an extra word the corpus never uses: small, so everyday
  // words stay reachable without crowding out the team's own.
  double extra_word_count = 0.5;
};

std::string build_arpa_model(const std::vector<Sentence>& corpus, const LanguageModelOptions& options = {});

}  // namespace vm::transcription
