/*
 * Keeps a general decode's timed words, except where a team-model decode heard a place word (cue,
 * page, scene) followed by number words. Each such run gives a frame span. The general decode's
 * words whose midpoints fall inside that span are swapped for the team run, but only if one of
 * them was itself a place or number word.
 */
#include "place_numbers.h"

#include <algorithm>
#include <set>

#include "domain_corpus.h"

namespace vm::transcription {
namespace {

// The word without the decoder's pronunciation number: "page(2)" -> "page".
std::string plain(const std::string& word) { return word.substr(0, word.find('(')); }

bool is_filler(const std::string& word) {
  return word.empty() || word[0] == '<' || word[0] == '[' || word[0] == '+';
}

}  // namespace

bool is_place_word(const std::string& word) {
  const std::string w = plain(word);
  return w == "cue" || w == "page" || w == "scene";
}

bool is_number_word(const std::string& word) {
  // The set is built once. number_words below 100 never yield "hundred", so it is added by hand.
  static const std::set<std::string> words = [] {
    std::set<std::string> s;
    for (int n = 0; n < 100; ++n)
      for (auto& w : number_words(n)) s.insert(w);
    s.insert("hundred");
    return s;
  }();
  return words.count(plain(word)) > 0;
}

std::vector<TimedWord> splice_place_numbers(const std::vector<TimedWord>& heard,
                                            const std::vector<TimedWord>& team_heard) {
  // Filler entries are dropped first, so a marker between "cue" and its number does not end the
  // run.
  std::vector<TimedWord> team;
  for (const auto& w : team_heard)
    if (!is_filler(w.word)) team.push_back(w);
  std::vector<TimedWord> out = heard;
  for (size_t j = 0; j < team.size(); ++j) {
    if (!is_place_word(team[j].word)) continue;
    size_t k = j;
    while (k + 1 < team.size() && is_number_word(team[k + 1].word)) ++k;
    if (k == j) continue;
    const int from = team[j].first_frame, to = team[k].last_frame;
    // begin and end cover every heard word from the first to the last whose midpoint lies in the
    // span. When none does, alike stays false and nothing changes.
    size_t begin = out.size(), end = 0;
    bool alike = false;
    for (size_t i = 0; i < out.size(); ++i) {
      const int middle = (out[i].first_frame + out[i].last_frame) / 2;
      if (middle < from || middle > to) continue;
      begin = std::min(begin, i);
      end = i + 1;
      alike = alike || is_place_word(out[i].word) || is_number_word(out[i].word);
    }
    if (alike) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(begin),
                out.begin() + static_cast<std::ptrdiff_t>(end));
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(begin),
                 team.begin() + static_cast<std::ptrdiff_t>(j),
                 team.begin() + static_cast<std::ptrdiff_t>(k + 1));
    }
    // Skips the number words just consumed, so a number is never taken as the start of another
    // run.
    j = k;
  }
  return out;
}

}  // namespace vm::transcription
