#pragma once
// Word-by-word voting over several recognitions of one clip. Decodes of the
// same speech with slightly different front ends go wrong in different places;
// aligning them and keeping, at each place, the word most of them heard keeps
// what they agree on and outvotes a single decode's slip.

#include <string>
#include <vector>

namespace vm::transcription {

// Aligns the hypotheses (space-separated words) into one sequence of places,
// each holding the words (or no word) the hypotheses put there, and returns
// the words most hypotheses agree on. Ties go to the earlier hypothesis, so
// the first should be the one trusted most.
std::string vote_words(const std::vector<std::string>& hypotheses);

}  // namespace vm::transcription
