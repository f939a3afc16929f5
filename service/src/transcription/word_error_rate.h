#pragma once
// Word error rate: (substitutions + deletions + insertions) / reference words,
// over the spoken-word form of both texts so "42" and "forty two" agree.

#include <string>
#include <string_view>
#include <vector>

namespace vm::transcription {

struct WordErrors {
  int substitutions = 0, deletions = 0, insertions = 0, reference_words = 0;
  int errors() const { return substitutions + deletions + insertions; }
  double rate() const { return reference_words ? static_cast<double>(errors()) / reference_words : 0.0; }
};

WordErrors word_errors(std::string_view reference, std::string_view hypothesis);

// The reference's spoken words, each with whether the hypothesis has it in
// the same place (lined up by the alignment the error count uses).
struct HeardWord {
  std::string word;
  bool heard = false;
};
std::vector<HeardWord> heard_words(std::string_view reference, std::string_view hypothesis);

}  // namespace vm::transcription
