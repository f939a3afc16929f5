#include "pronunciation.h"

#include <chrono>
#include <utility>

#include "common/process.h"
#include "common/utf8.h"

namespace vm::transcription {
namespace {

// Longest sounds first, so that a diphthong or an affricate is taken whole
// before its first letter is read alone.
constexpr std::pair<const char*, const char*> kSounds[] = {
    {"eɪ", "EY"}, {"aɪ", "AY"}, {"ɔɪ", "OY"}, {"aʊ", "AW"}, {"oʊ", "OW"}, {"əʊ", "OW"}, {"tʃ", "CH"},
    {"dʒ", "JH"}, {"ɚ", "ER"},  {"ɝ", "ER"},  {"ɜ", "ER"},  {"æ", "AE"},  {"ɑ", "AA"},  {"ɒ", "AA"},
    {"ɔ", "AO"},  {"ʌ", "AH"},  {"ə", "AH"},  {"ɐ", "AH"},  {"ɪ", "IH"},  {"ᵻ", "IH"},  {"ɨ", "IH"},
    {"i", "IY"},  {"ʊ", "UH"},  {"u", "UW"},  {"ɛ", "EH"},  {"e", "EH"},  {"o", "OW"},  {"a", "AA"},
    {"p", "P"},   {"b", "B"},   {"t", "T"},   {"d", "D"},   {"k", "K"},   {"ɡ", "G"},   {"g", "G"},
    {"f", "F"},   {"v", "V"},   {"θ", "TH"},  {"ð", "DH"},  {"s", "S"},   {"z", "Z"},   {"ʃ", "SH"},
    {"ʒ", "ZH"},  {"h", "HH"},  {"m", "M"},   {"n", "N"},   {"ŋ", "NG"},  {"l", "L"},   {"ɫ", "L"},
    {"ɹ", "R"},   {"r", "R"},   {"w", "W"},   {"j", "Y"},   {"ɾ", "T"},   {"ʔ", "T"},   {"x", "K"},
};

}  // namespace

std::string phones_from_ipa(std::string_view ipa) {
  std::string phones;
  size_t at = 0;
  while (at < ipa.size()) {
    bool matched = false;
    for (const auto& [sound, phone] : kSounds) {
      const std::string_view s(sound);
      if (ipa.compare(at, s.size(), s) == 0) {
        if (!phones.empty()) phones.push_back(' ');
        phones += phone;
        at += s.size();
        matched = true;
        break;
      }
    }
    // Stress, length, syllable marks and anything unknown carry no phone.
    if (!matched) at += vm::utf8::decode(ipa, at).length;
  }
  return phones;
}

std::string guess_pronunciation(const std::string& word) {
  static const std::string program = find_program("espeak-ng");
  if (program.empty() || word.empty()) return {};
  // The word goes in as one argument, never through a shell.
  auto run = run_process({program, "-q", "--ipa", "-v", "en-us", word},
                         {.timeout = std::chrono::seconds(5), .output_limit = 4096});
  if (!run.started || run.exit_code != 0) return {};
  return phones_from_ipa(run.standard_output);
}

}  // namespace vm::transcription
