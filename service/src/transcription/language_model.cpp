/*
 * Estimates a backed-off n-gram model from tokenised sentences and writes it as ARPA text.
 * build_arpa_model counts every n-gram up to the clamped order, wrapping each sentence in <s> and
 * </s>. It gives unigrams add-half smoothing and lets extra words in with their own pseudo-count.
 * It then uses an Estimator for discounted probabilities and backoff weights. The Estimator reads
 * the shared Counts and memoises both results, so each value is computed once. The body is written
 * before the header so the header can report each order's entry count.
 */
#include "language_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace vm::transcription {
namespace {

using Gram = std::vector<std::string>;

// Keys of history_total and history_types are contexts of length 1 to order-1; grams[n-1] holds
// the n-grams that follow them.
struct Counts {
  std::vector<std::map<Gram, double>> grams;  // grams[n-1]: n-grams and their counts
  std::map<Gram, double> history_total;       // sum of counts of h + any word
  std::map<Gram, double> history_types;       // distinct words seen after h
  std::map<std::string, double> unigram_prob;
};

// prob recurses through backoff and shorter histories down to unigram_prob. Entries are cached by
// key, so the same Counts must stay alive and unchanged while the Estimator is used.
class Estimator {
 public:
  Estimator(const Counts& c, int order, double discount) : c_(c), order_(order), discount_(discount) {}

  // Probability of `word` after `history` with backing off through shorter histories.
  double prob(const Gram& history, const std::string& word) {
    if (history.empty()) {
      auto it = c_.unigram_prob.find(word);
      return it == c_.unigram_prob.end() ? 0.0 : it->second;
    }
    Gram key = history;
    key.push_back(word);
    auto memo = memo_.find(key);
    if (memo != memo_.end()) return memo->second;
    double p;
    const auto& seen = c_.grams[history.size()];
    auto it = seen.find(key);
    if (it != seen.end()) {
      // A seen n-gram keeps its count minus the discount, divided by how often its history
      // occurred.
      p = (it->second - discount_) / c_.history_total.at(history);
    } else {
      p = backoff(history) * prob(Gram(history.begin() + 1, history.end()), word);
    }
    memo_[key] = p;
    return p;
  }

  // A history never used as a context returns 1, leaving the shorter history's probability
  // unchanged. Otherwise left is the mass freed by discounting. For example, a history seen 4
  // times with 2 distinct followers and discount 0.5 gives 0.5*2/4 = 0.25. That mass is shared out
  // over the words the shorter history covers but this one does not.
  double backoff(const Gram& history) {
    auto total = c_.history_total.find(history);
    if (total == c_.history_total.end()) return 1.0;
    auto cached = backoff_.find(history);
    if (cached != backoff_.end()) return cached->second;
    const double left = discount_ * c_.history_types.at(history) / total->second;
    // Mass the shorter history already gives to the words seen after this one.
    double covered = 0;
    const Gram shorter(history.begin() + 1, history.end());
    const auto& seen = c_.grams[history.size()];
    // The map orders grams lexicographically, so every gram starting with history comes in one run
    // from lower_bound. The loop stops at the first gram that does not start with it.
    for (auto it = seen.lower_bound(history); it != seen.end(); ++it) {
      if (!std::equal(history.begin(), history.end(), it->first.begin())) break;
      covered += prob(shorter, it->first.back());
    }
    // The denominator has a floor of 1e-6, so a history whose followers already cover almost all
    // lower-order mass gives no division by zero or negative weight.
    const double bo = left / std::max(1e-6, 1.0 - covered);
    backoff_[history] = bo;
    return bo;
  }

 private:
  const Counts& c_;
  int order_;
  double discount_;
  std::map<Gram, double> memo_;
  std::map<Gram, double> backoff_;
};

std::string log10_text(double p) {
  char buffer[32];
  // A zero probability is written as -99 instead of the log of zero.
  std::snprintf(buffer, sizeof buffer, "%.4f", p > 0 ? std::log10(p) : -99.0);
  return buffer;
}

}  // namespace

std::string build_arpa_model(const std::vector<Sentence>& corpus, const LanguageModelOptions& options) {
  const int order = std::clamp(options.order, 1, 5);
  Counts c;
  c.grams.resize(order);
  std::set<std::string> vocabulary{"</s>"};
  double tokens = 0;
  for (const auto& sentence : corpus) {
    if (sentence.empty()) continue;
    Gram words{"<s>"};
    words.insert(words.end(), sentence.begin(), sentence.end());
    words.push_back("</s>");
    // Starting at 1 means <s> is never counted as a predicted word; only its contexts are counted.
    for (size_t i = 1; i < words.size(); ++i) {
      vocabulary.insert(words[i]);
      tokens += 1;
      c.grams[0][{words[i]}] += 1;
      // Each n-gram that ends at i is counted where it fits. In "<s> go cue </s>" at i=1, order 3
      // counts the bigram "<s> go" but no trigram.
      for (int n = 2; n <= order && static_cast<int>(i) - n + 1 >= 0; ++n) {
        Gram g(words.begin() + (i - n + 1), words.begin() + i + 1);
        double& count = c.grams[n - 1][g];
        // The first occurrence of a gram adds one distinct follower to its history.
        if (count == 0) c.history_types[Gram(g.begin(), g.end() - 1)] += 1;
        count += 1;
        c.history_total[Gram(g.begin(), g.end() - 1)] += 1;
      }
    }
  }
  const size_t corpus_words = vocabulary.size();
  size_t extra_only = 0;
  for (const auto& w : options.extra_words)
    if (!w.empty() && w != "<s>" && vocabulary.insert(w).second) ++extra_only;

  // Add-half smoothing on unigrams keeps every corpus word reachable; words
  // only listed as extras get their own, smaller pseudo-count.
  const double k = 0.5, extra_k = std::max(0.0, options.extra_word_count);
  // With 10 tokens, 4 corpus words (</s> included), 2 extra-only words and extra_k 0.5, total is
  // 10+2+1 = 13. A word seen 3 times then gets 3.5/13, and the probabilities sum to one.
  const double total = tokens + k * corpus_words + extra_k * extra_only;
  for (const auto& w : vocabulary) {
    auto it = c.grams[0].find({w});
    const double count = it == c.grams[0].end() ? 0 : it->second;
    // </s> counts as a corpus word even when the corpus is empty, so it always gets the 0.5 share.
    const bool in_corpus = it != c.grams[0].end() || w == "</s>";
    c.unigram_prob[w] = (count + (in_corpus ? k : extra_k)) / total;
  }

  Estimator estimate(c, order, options.discount);
  std::ostringstream body;
  std::vector<size_t> sizes(order);

  // Unigrams: every vocabulary word plus the sentence start, which is only ever a context.
  std::vector<std::string> unigrams(vocabulary.begin(), vocabulary.end());
  unigrams.push_back("<s>");
  std::sort(unigrams.begin(), unigrams.end());
  sizes[0] = unigrams.size();
  body << "\\1-grams:\n";
  for (const auto& w : unigrams) {
    body << (w == "<s>" ? "-99.0000" : log10_text(c.unigram_prob[w])) << ' ' << w;
    // </s> gets no backoff weight because nothing ever follows it.
    if (order > 1 && w != "</s>") body << ' ' << log10_text(estimate.backoff({w}));
    body << '\n';
  }
  for (int n = 2; n <= order; ++n) {
    body << "\n\\" << n << "-grams:\n";
    sizes[n - 1] = c.grams[n - 1].size();
    for (const auto& [gram, count] : c.grams[n - 1]) {
      Gram history(gram.begin(), gram.end() - 1);
      body << log10_text(estimate.prob(history, gram.back()));
      for (const auto& w : gram) body << ' ' << w;
      // Only grams below the top order can be contexts, and none ending in </s> can be.
      if (n < order && gram.back() != "</s>") body << ' ' << log10_text(estimate.backoff(gram));
      body << '\n';
    }
  }
  std::ostringstream arpa;
  arpa << "\\data\\\n";
  for (int n = 1; n <= order; ++n) arpa << "ngram " << n << '=' << sizes[n - 1] << '\n';
  arpa << '\n' << body.str() << "\n\\end\\\n";
  return arpa.str();
}

}  // namespace vm::transcription
