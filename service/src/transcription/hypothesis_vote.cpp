#include "hypothesis_vote.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace vm::transcription {
namespace {

// One place of the alignment: the words put there, each with the votes it got
// and the hypothesis that first put it there ("" is the vote for no word).
struct Choice {
  std::string word;
  int votes = 0;
  size_t first = 0;
};
using Place = std::vector<Choice>;

void add_vote(Place& place, const std::string& word, size_t hypothesis) {
  for (auto& c : place)
    if (c.word == word) {
      c.votes++;
      return;
    }
  place.push_back({word, 1, hypothesis});
}

bool holds(const Place& place, const std::string& word) {
  return std::any_of(place.begin(), place.end(), [&](const Choice& c) { return c.word == word; });
}

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

std::string vote_words(const std::vector<std::string>& hypotheses) {
  if (hypotheses.empty()) return {};
  std::vector<Place> places;
  for (const auto& w : split(hypotheses[0])) places.push_back({{w, 1, 0}});

  for (size_t h = 1; h < hypotheses.size(); ++h) {
    const auto words = split(hypotheses[h]);
    const size_t n = places.size(), m = words.size();
    // Edit distance of the words against the places: a word costs nothing at a
    // place that already holds it, and skipping a place costs nothing where
    // some hypothesis already heard no word.
    enum Step : char { kNone, kMatch, kSkipPlace, kNewPlace };
    constexpr int kInf = std::numeric_limits<int>::max() / 2;
    std::vector<std::vector<int>> cost(n + 1, std::vector<int>(m + 1, kInf));
    std::vector<std::vector<Step>> step(n + 1, std::vector<Step>(m + 1, kNone));
    cost[0][0] = 0;
    for (size_t i = 0; i <= n; ++i)
      for (size_t j = 0; j <= m; ++j) {
        const int here = cost[i][j];
        if (here >= kInf) continue;
        if (i < n && j < m) {
          const int c = here + (holds(places[i], words[j]) ? 0 : 1);
          if (c < cost[i + 1][j + 1]) cost[i + 1][j + 1] = c, step[i + 1][j + 1] = kMatch;
        }
        if (i < n) {
          const int c = here + (holds(places[i], "") ? 0 : 1);
          if (c < cost[i + 1][j]) cost[i + 1][j] = c, step[i + 1][j] = kSkipPlace;
        }
        if (j < m && here + 1 < cost[i][j + 1]) cost[i][j + 1] = here + 1, step[i][j + 1] = kNewPlace;
      }
    std::vector<Step> path;
    for (size_t i = n, j = m; i > 0 || j > 0;) {
      const Step s = step[i][j];
      path.push_back(s);
      if (s != kNewPlace) --i;
      if (s != kSkipPlace) --j;
    }
    std::reverse(path.begin(), path.end());
    std::vector<Place> merged;
    size_t i = 0, j = 0;
    for (Step s : path) {
      if (s == kNewPlace) {
        // Every earlier hypothesis heard no word here.
        Place p;
        if (h > 0) p.push_back({"", static_cast<int>(h), 0});
        add_vote(p, words[j++], h);
        merged.push_back(std::move(p));
      } else {
        Place p = std::move(places[i++]);
        add_vote(p, s == kMatch ? words[j++] : std::string(), h);
        merged.push_back(std::move(p));
      }
    }
    places = std::move(merged);
  }

  std::string out;
  for (const auto& place : places) {
    const Choice* best = &place.front();
    for (const auto& c : place)
      if (c.votes > best->votes || (c.votes == best->votes && c.first < best->first)) best = &c;
    if (best->word.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += best->word;
  }
  return out;
}

}  // namespace vm::transcription
