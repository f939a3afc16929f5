/*
 * Finds the departments a text names by matching each tag's name and aliases against a lower-cased
 * copy of the text, in two passes. The first pass reads up to four department headings at the very
 * start, each followed by white space or heading punctuation, and scores each 0.95. The second
 * pass counts whole-word mentions anywhere, for tags the first pass missed that are not
 * prefix_only, scoring 0.6 plus 0.1 per extra mention up to 0.9. Results are stably sorted by
 * confidence and cut to three, and tagging_result turns them into the stored JSON object.
 */
#include "classifier.h"

#include <algorithm>
#include <array>
#include <optional>

#include "clock.h"

namespace vms {
namespace {

// A word after a leading department term that makes the term the sentence's
// subject ("Lights are too bright") rather than a department heading.
constexpr std::array<std::string_view, 23> kSubjectVerbs = {
    "is",   "are",   "was",    "were",  "has",    "have", "had",  "need", "needs", "get",  "gets", "go",
    "goes", "start", "starts", "begin", "begins", "end",  "ends", "feel", "feels", "look", "looks"};

// Every byte from 0x80 up counts as a word character, so the bytes of a multi-byte UTF-8 letter
// never form a word boundary.
bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_heading_punct(char c) { return c == ':' || c == '.' || c == ',' || c == ';' || c == '-'; }

// Lower-case; curly apostrophes become the straight one.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The curly single quotes are three-byte UTF-8 sequences and are collapsed to one ASCII byte.
    // The i + 2 bound keeps a truncated sequence at the end from being read past.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0x98 ||
         static_cast<unsigned char>(text[i + 2]) == 0x99)) {
      out.push_back('\'');
      i += 2;
      continue;
    }
    // Only ASCII A–Z is lower-cased; other bytes are copied unchanged, so accented capitals still
    // differ from their lower-case forms.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

struct Term {
  std::string text;                // normalised, as written
  std::vector<std::string> words;  // split on white space
};

// The tag name is added first and the aliases follow, so term index 0 is the name whenever the
// name is not blank.
std::vector<Term> terms_of(const TagDefinition& tag) {
  std::vector<Term> terms;
  auto add = [&](const std::string& raw) {
    Term t{normalise(trim(raw)), {}};
    size_t i = 0;
    while (i < t.text.size()) {
      while (i < t.text.size() && is_space(t.text[i])) ++i;
      size_t start = i;
      while (i < t.text.size() && !is_space(t.text[i])) ++i;
      if (i > start) t.words.push_back(t.text.substr(start, i - start));
    }
    // A blank name or alias yields no words and is dropped; a wordless term would match a
    // zero-length span at every position.
    if (!t.words.empty()) terms.push_back(std::move(t));
  };
  add(tag.name);
  for (const auto& a : tag.aliases) add(a);
  return terms;
}

// Length of the match of `term` at `pos` (words separated by any run of white
// space or punctuation), or nullopt. Word boundaries are checked by callers.
std::optional<size_t> match_at(const std::string& text, size_t pos, const Term& term) {
  size_t i = pos;
  for (size_t w = 0; w < term.words.size(); ++w) {
    // Consecutive words must be separated by at least one non-word character. For example, the
    // term "front of house" matches "front-of-house" and "front, of  house" but not "frontof
    // house".
    if (w > 0) {
      size_t gap = i;
      while (i < text.size() && !is_word_char(static_cast<unsigned char>(text[i]))) ++i;
      if (i == gap) return std::nullopt;
    }
    const std::string& word = term.words[w];
    // The match is exact against normalised text, and i never exceeds the text length, because the
    // gap loop stops at the end.
    if (text.compare(i, word.size(), word) != 0) return std::nullopt;
    i += word.size();
  }
  return i - pos;
}

bool boundary_before(const std::string& text, size_t pos) {
  return pos == 0 || !is_word_char(static_cast<unsigned char>(text[pos - 1]));
}
bool boundary_after(const std::string& text, size_t end) {
  return end >= text.size() || !is_word_char(static_cast<unsigned char>(text[end]));
}

bool is_subject_verb(std::string_view word) {
  return std::find(kSubjectVerbs.begin(), kSubjectVerbs.end(), word) != kSubjectVerbs.end();
}

}  // namespace

std::vector<DepartmentMatch> classify_text(std::string_view raw, const std::vector<TagDefinition>& tags) {
  const std::string text = normalise(raw);
  std::vector<std::vector<Term>> terms;
  for (const auto& tag : tags) terms.push_back(terms_of(tag));
  std::vector<std::optional<DepartmentMatch>> found(tags.size());

  // Leading department words: "Sound, lights: ..." names two departments.
  size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  // Each round takes the longest term at pos and then skips its separators. For "Sound, lights:
  // fix cue", round one takes "sound", skips ", ", and round two takes "lights" and skips ": ".
  // Round three finds no term at "fix" and stops.
  for (int leading = 0; leading < 4 && pos < text.size(); ++leading) {
    size_t best_len = 0, best_tag = 0;
    for (size_t t = 0; t < tags.size(); ++t) {
      for (const Term& term : terms[t]) {
        auto len = match_at(text, pos, term);
        // The comparison is strict, so among equal-length matches the earliest tag in catalog
        // order wins.
        if (len && *len > best_len && boundary_after(text, pos + *len)) {
          best_len = *len;
          best_tag = t;
        }
      }
    }
    if (best_len == 0) break;
    size_t end = pos + best_len, after = end;
    bool punct = false;
    while (after < text.size() && (is_space(text[after]) || is_heading_punct(text[after]))) {
      punct = punct || is_heading_punct(text[after]);
      ++after;
    }
    // If the term is followed by a character that is neither white space nor heading punctuation
    // (for example "!"), it is not a heading and the pass ends. A term that ends the text is still
    // accepted.
    if (end < text.size() && after == end) break;  // followed by something that is no separator
    // With only white space after the term, a following subject verb shows the term is the
    // sentence's subject. "Lights are too bright" stops here, so "lights" can only be found as a
    // mention at 0.6.
    if (!punct && after < text.size()) {
      size_t word_end = after;
      while (word_end < text.size() && is_word_char(static_cast<unsigned char>(text[word_end]))) ++word_end;
      if (is_subject_verb(std::string_view(text).substr(after, word_end - after))) break;
    }
    // A tag headed twice keeps its first reason.
    if (!found[best_tag])
      found[best_tag] = DepartmentMatch{tags[best_tag].id, 0.95, "Starts with " + tags[best_tag].name};
    pos = after;
  }

  // Mentions anywhere in the text; overlapping terms of one tag count once.
  for (size_t t = 0; t < tags.size(); ++t) {
    // prefix_only tags are found only as headings. Tags already found keep the heading's 0.95
    // rather than being rescored.
    if (tags[t].prefix_only || found[t]) continue;
    std::vector<size_t> order(terms[t].size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Longer terms claim their bytes first. Given a name "front of house" and an alias "house",
    // the text "front of house" counts once, for the name, not also for "house".
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return terms[t][a].text.size() > terms[t][b].text.size(); });
    // taken marks bytes already claimed by a match of this tag. It is rebuilt for each tag, so
    // different tags may match the same words.
    std::vector<bool> taken(text.size(), false);
    std::vector<size_t> hits_per_term(terms[t].size(), 0);
    int occurrences = 0;
    for (size_t k : order) {
      const Term& term = terms[t][k];
      for (size_t i = 0; i < text.size(); ++i) {
        if (taken[i] || !boundary_before(text, i)) continue;
        auto len = match_at(text, i, term);
        if (!len || !boundary_after(text, i + *len)) continue;
        bool overlap = false;
        // A match is rejected if it overlaps bytes claimed by a longer term that was tried before.
        for (size_t j = i; j < i + *len; ++j) overlap = overlap || taken[j];
        if (overlap) continue;
        for (size_t j = i; j < i + *len; ++j) taken[j] = true;
        ++hits_per_term[k];
        ++occurrences;
        // The loop's ++i then resumes just past the match; len is at least one because every term
        // has a word.
        i += *len - 1;
      }
    }
    if (occurrences == 0) continue;
    size_t first = 0;
    while (hits_per_term[first] == 0) ++first;
    // One mention gives 0.6 and three give 0.8; four or more reach the 0.9 cap, which stays below
    // a heading's 0.95.
    double confidence = std::min(0.9, 0.6 + 0.1 * (occurrences - 1));
    found[t] = DepartmentMatch{tags[t].id, confidence, "Mentions " + terms[t][first].text};
  }

  std::vector<DepartmentMatch> out;
  for (auto& f : found)
    if (f) out.push_back(*f);
  // Stable: equal confidences keep catalog order.
  std::stable_sort(out.begin(), out.end(), [](const DepartmentMatch& a, const DepartmentMatch& b) {
    return a.confidence > b.confidence;
  });
  // Truncation comes after sorting, so the lowest-confidence matches are the ones dropped.
  if (out.size() > kClassifierMaxTags) out.resize(kClassifierMaxTags);
  return out;
}

Json tagging_result(const std::vector<DepartmentMatch>& matches, int64_t classified_at_ms,
                    int64_t content_revision) {
  Json departments = Json::array();
  for (const auto& m : matches) {
    // Rounded so 0.6 + 0.1 reads as 0.7 on the wire.
    double confidence = static_cast<double>(static_cast<int64_t>(m.confidence * 100 + 0.5)) / 100;
    departments.push_back(Json{{"id", m.id}, {"confidence", confidence}, {"reason", m.reason}});
  }
  // uncertain is true only when no department matched. pageRefs and sceneRefs are always sent as
  // empty arrays.
  return Json{{"uncertain", matches.empty()},
              {"departmentTags", departments},
              {"pageRefs", Json::array()},
              {"sceneRefs", Json::array()},
              {"classifier", kClassifierName},
              {"rulesVersion", kClassifierRulesVersion},
              {"classifiedAt", iso_from_ms(classified_at_ms)},
              {"contentRevision", content_revision}};
}

}  // namespace vms
