#pragma once
// Pronunciations for the words a team uses that the recogniser's dictionary
// lacks (brand names, abbreviations, unusual names), so that they can still be
// heard instead of being left out of the team's model. The letter-to-sound
// step is espeak-ng's, from the system packages; its phonemes are mapped onto
// the dictionary's phone set.

#include <string>
#include <string_view>

namespace vm::transcription {

// IPA as espeak-ng writes it ("hˈeɪzɚ") to the dictionary's phones
// ("HH EY Z ER"). Stress and length marks are dropped; empty when nothing in
// the text is a known sound.
std::string phones_from_ipa(std::string_view ipa);

// The phones for one lower-case word, or empty when espeak-ng is not
// installed or cannot say it.
std::string guess_pronunciation(const std::string& word);

// Rehearsal words the general dictionary gives only a pronunciation that the
// theatre does not use ("mic" as in "Mick"); each is added as an alternative.
struct Pronunciation {
  const char* word;
  const char* phones;
};
inline constexpr Pronunciation kTheatrePronunciations[] = {
    {"mic", "M AY K"},
};

}  // namespace vm::transcription
