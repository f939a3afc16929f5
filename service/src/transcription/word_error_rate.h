#pragma once
// Word error rate: (substitutions + deletions + insertions) / reference words,
// over the spoken-word form of both texts so "42" and "forty two" agree.

#include <string_view>

namespace vm::transcription {

struct WordErrors {
  int substitutions = 0, deletions = 0, insertions = 0, reference_words = 0;
  int errors() const { return substitutions + deletions + insertions; }
  double rate() const { return reference_words ? static_cast<double>(errors()) / reference_words : 0.0; }
};

WordErrors word_errors(std::string_view reference, std::string_view hypothesis);

}  // namespace vm::transcription
