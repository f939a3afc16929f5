#pragma once
// Numbers after cue, page and scene as a decode with the team's own model
// heard them, put in place of what the decode with the mixed model heard over
// the same stretch of audio. The mixed model keeps every generic word, and so
// hears a number after "page" as any words that sound alike ("page to wales"
// for "page twelve"); the team's model alone expects a number there.

#include <string>
#include <vector>

namespace vm::transcription {

struct TimedWord {
  std::string word;  // as the decoder names it: "page(2)", "<sil>", "[NOISE]"...
  int first_frame = 0, last_frame = 0;
};

// "cue", "page" and "scene": the words a number of the script follows.
bool is_place_word(const std::string& word);
// A word of a number as notes say them (zero to nine hundred ninety nine).
bool is_number_word(const std::string& word);

// `heard` with every place word and the number after it in `team_heard` put in
// place of the words of `heard` whose middle falls within it, where `heard`
// itself heard a place word or a number word there (so the team's model,
// which expects numbers, never puts a number where nobody said anything like
// one). Both lists are in time order; silences and noises are passed over.
std::vector<TimedWord> splice_place_numbers(const std::vector<TimedWord>& heard,
                                            const std::vector<TimedWord>& team_heard);

}  // namespace vm::transcription
