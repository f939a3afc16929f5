/*
 * Builds a team's training corpus for the recogniser's language model, as sentences of lowercase
 * spoken words. domain_corpus first canonicalises the team's tags, aliases and member names
 * through heard_vocabulary. It then appends fixed rehearsal phrases and spelled-out scene, page
 * and cue references, followed by sentences built from team terms and names. After those come
 * phrases joined to places with leading department words, possessive names, and 2000 template
 * notes whose slots depend only on their index. spoken_words and number_words turn any text into
 * that word form. vocabulary_fingerprint hashes the same canonical words, so catalogs differing
 * only in order, case, punctuation or duplicates give one corpus and one fingerprint.
 */
#include "domain_corpus.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <tuple>

namespace vm::transcription {
namespace {

// How notes are phrased in rehearsal, independent of any one team's catalog.
// The recogniser only ever proposes words it has a probability for, so these
// carry the everyday words; tag terms, names and numbers are added per team.
constexpr const char* kRehearsalPhrases[] = {
    "the cue was late",
    "the cue was early",
    "that cue came in too early",
    "go on the line not after it",
    "hold the cue until the actor reaches the mark",
    "take the cue on the word",
    "move the cue to the top of the scene",
    "cut the cue",
    "add a cue at the end of the song",
    "the transition into the next scene is too slow",
    "the scene change took too long",
    "the blackout was too long",
    "the fade needs to be slower",
    "the fade up was too fast",
    "the stage is too dark at the top of the act",
    "the stage is too bright during the duet",
    "there is a dark spot down stage left",
    "the actor is out of the light down stage right",
    "the special on center stage needs focus",
    "please check the focus before the next run",
    "it is too loud in the house",
    "it is too quiet for the back row",
    "we could not hear the line",
    "the levels need to come up",
    "bring the level down during the speech",
    "the music starts too late",
    "the music should start on the last line",
    "the track needs to end sooner",
    "there is a buzz in the monitor",
    "replace the battery before the show",
    "we need another one for the second act",
    "we need a second one for the top of act two",
    "please find a replacement",
    "it broke during the fight",
    "it fell off the table in the second act",
    "the actor dropped it on the stairs",
    "reset it on the prop table after the scene",
    "it needs to be preset stage left",
    "make sure it is on stage before places",
    "the quick change was too slow",
    "the change was too long",
    "the dress is too long and the hem is coming down",
    "the jacket is too tight in the shoulders",
    "the shoes are too loud on the platform",
    "the hat keeps falling off",
    "the wig needs to be pinned",
    "the spacing was off on the final pose",
    "tighten the spacing in the opening number",
    "clean up the formation before the lift",
    "the counts were off in the second verse",
    "the entrance was late",
    "the exit needs to be faster",
    "the cross should happen on the music",
    "the blocking changed in this scene",
    "the actors should stay further up stage",
    "watch the sight lines from the house",
    "the platform moved during the scene",
    "the door sticks when it opens",
    "the wall wobbles when the door closes",
    "the stairs are not safe",
    "please paint the edge of the step",
    "the projection was out of focus",
    "the video started late",
    "the picture is too bright for the actors",
    "the orchestra was too loud under the dialogue",
    "the tempo was too slow in the dance",
    "the band came in early",
    "the key change was rough",
    "the harmonies were flat in the chorus",
    "work the harmonies at the next call",
    "the director wants to run the scene again",
    "we will run this again tomorrow",
    "great work today everyone",
    "this looked great tonight",
    "keep this for the next run",
    "the first act ran long tonight",
    "call time is one hour before the show",
    "rehearsal starts at seven tomorrow",
    "talk to the stage manager about the schedule",
    "add this to the rehearsal report",
    "please note for tomorrow",
    "fix before the next run",
    "check with the designer",
    "it was fine in the last run",
    "the actor missed the entrance",
    "the actor needs more light",
    "the actors need more time",
    "there was a gap before the line",
    "the pause was too long",
    "the red one not the blue one",
    "the green light on the back wall",
    "the left side and the right side",
    "up stage and down stage",
    "on the last word of the song",
    "after the applause",
    "before the blackout",
    "at the top of the show",
    "during the intermission",
    "during the curtain call",
    "the thunder and rain effect came in late",
    "the storm sound effect is too quiet",
    "the snow drop was early",
    "the smoke was too thick on the stage",
    "the crackling in the speaker is back",
    "the mic was crackling during the song",
    "the sound was clipping on the high notes",
    "the light was flickering during the scene",
    "the actor was not in the spot",
    "the bench was set in the wrong place",
    "the chair needs to move up stage",
    "the door slammed too hard",
    "the costume ripped during the fight",
    "the boots are too noisy",
    "the actors were out of time with the music",
    "the lift was not safe",
    "the turn was late on the count of eight",
    "the timing is off",
    "that worked much better",
    "this needs more rehearsal",
    "can we look at this again",
    "do not forget to reset it",
    "from the top of the scene",
    "from the end of the song",
    "at the end of the first act",
    "in the middle of the scene",
    "on the first line of the scene",
    "the light was on the wrong side",
    "we lost the light on the actor",
    "he was late on the entrance",
    "she was late on the line",
    "they need more space",
    "it needs to be louder",
    "it needs to be softer",
    "it should be brighter",
    "it should be darker",
};

// Words notes open with to say whose note it is. Teams name their tags as they
// like, but people dictating lead with the department's everyday name
// ("Stage management, ...", "Fly, ...", "Set, ...") whatever the tag is called.
constexpr const char* kDepartmentLeads[] = {
    "stage management",
    "stage manager",
    "management",
    "fly",
    "flies",
    "fly crew",
    "rail",
    "set",
    "scenic",
    "deck",
    "crew",
    "wardrobe",
    "hair and makeup",
    "hair",
    "makeup",
    "wigs",
    "music",
    "band",
    "pit",
    "video",
    "electrics",
    "carpentry",
    "paint",
    "production",
    "director",
    "choreography",
    "orchestra",
    "vocal direction",
    "fight",
    "props",
    "lighting",
    "lights",
    "sound",
    "costumes",
    "front of house",
};

// Spoken forms the desktop and the structure parser understand.
constexpr const char* kStructureWords[] = {"scene", "page", "cue", "act", "point", "script", "number"};

// Indexed by values 0..19, and also by the hundreds digit in number_words.
constexpr const char* kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                                 "five",    "six",     "seven",     "eight",    "nine",
                                 "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                 "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. Slots 0 and 1 stay empty because values below 20 come from kOnes.
constexpr const char* kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                                 "fifty", "sixty", "seventy", "eighty", "ninety"};

// How many numbers each kind of reference is spelled out for: pages and cues
// run into the hundreds, scenes rarely pass thirty.
constexpr int kSceneNumbers = 30;
// The reference loop in domain_corpus runs from 1 to this, and scene forms stop at kSceneNumbers.
constexpr int kPageAndCueNumbers = 120;

// How many template notes join the corpus. On the bench's tuning notes 1000
// to 6000 all did about as well; more only lengthens the model's build.
constexpr size_t kTemplateNotes = 2000;

// spoken_words for a std::string, used wherever corpus text is built.
Sentence words_of(const std::string& text) { return spoken_words(text); }

// Drops empty sentences, such as a term with no letters or digits.
void append(std::vector<Sentence>& corpus, Sentence s) {
  if (!s.empty()) corpus.push_back(std::move(s));
}

Sentence join(const Sentence& a, const Sentence& b) {
  Sentence s = a;
  s.insert(s.end(), b.begin(), b.end());
  return s;
}

// The k-th of a rotation of places a note points at, with numbers spread
// over the ranges notes use.
Sentence place(size_t k) {
  // n cycles through 1..9, 11..19 and 21..29 every 27 values of k, and k%5 picks the kind of
  // reference. Examples: k = 0 gives "in scene two" (1%20+1), k = 1 gives "on page six", k = 2
  // gives "on cue six", and k = 4 gives "at the end of scene six" (5%12+1).
  const int n = static_cast<int>(k % 9) + 1 + static_cast<int>(k / 9 % 3) * 10;
  switch (k % 5) {
    case 0:
      return join({"in", "scene"}, number_words(n % 20 + 1));
    case 1:
      return join({"on", "page"}, number_words(n * 3));
    case 2:
      return join({"on", "cue"}, number_words(n * 2));
    case 3:
      return {"at", "the", "top", "of", "act", k % 2 ? "one" : "two"};
    default:
      return join({"at", "the", "end", "of", "scene"}, number_words(n % 12 + 1));
  }
}

// Notes run on from what is wrong to where it happens, often after a leading
// department word ("Sound: the music starts too late on page twelve"). Without
// these joins the model only knows the phrases and the references apart, and
// pays a sentence break's price between them.
void add_placed_phrases(std::vector<Sentence>& corpus, const std::vector<Sentence>& phrases,
                        const std::vector<Sentence>& leads) {
  // Each phrase gets one placed copy, plus a second copy with a lead and the next place when leads
  // exist, so k moves by two per phrase. For the first phrase this gives "the cue was late in
  // scene two" and leads[2 % size] followed by "the cue was late on page six".
  size_t k = 0;
  for (const auto& p : phrases) {
    append(corpus, join(p, place(k++)));
    if (leads.empty()) continue;
    // Two statements, so which lead goes with which place does not depend on the
    // order a compiler evaluates arguments in.
    auto where = place(k++);
    append(corpus, join(leads[k % leads.size()], join(p, where)));
  }
}

// Word classes for note templates. A note names something, says what was
// wrong with it or what to do about it, and often where; any member of a
// class may stand in its slot, so the model learns the frame around a class
// ("the ... of the ...", "... was too ...") rather than a few fixed phrases.
constexpr const char* kThings[] = {
    "light",      "lights",   "spot",      "special",  "wash",     "cue",     "fade",     "blackout",
    "mic",        "speaker",  "monitor",   "level",    "track",    "effect",  "music",    "song",
    "band",       "piano",    "drum",      "prop",     "table",    "chair",   "bench",    "desk",
    "door",       "window",   "wall",      "stairs",   "platform", "curtain", "flat",     "drop",
    "set",        "tray",     "cup",       "glass",    "bottle",   "letter",  "book",     "phone",
    "bag",        "box",      "sword",     "knife",    "candle",   "lamp",    "flowers",  "basket",
    "costume",    "dress",    "coat",      "jacket",   "hat",      "shoes",   "boots",    "wig",
    "belt",       "scarf",    "gloves",    "shirt",    "skirt",    "apron",   "makeup",   "hair",
    "mask",       "entrance", "exit",      "cross",    "turn",     "lift",    "step",     "line",
    "transition", "pause",    "laugh",     "bow",      "dance",    "fight",   "kiss",     "count",
    "tempo",      "pace",     "energy",    "focus",    "noise",    "sound",   "smoke",    "fog",
    "haze",       "rain",     "thunder",   "storm",    "snow",     "radio",   "doorbell", "clock",
    "bed",        "couch",    "rug",       "crew",     "cast",     "actor",   "actors",   "dancers",
    "ensemble",   "chorus",   "orchestra", "audience",
};
// Things notes place other things in or after.
constexpr const char* kMoments[] = {
    "scene change", "song", "dance",    "fight",        "blackout", "opening", "finale",     "break",
    "show",         "run",  "dialogue", "speech",       "duet",     "number",  "transition", "entrance",
    "exit",         "bows", "applause", "intermission", "party",    "wedding", "storm",      "phone call",
};
// Read after "was", as in "the light was too dark".
constexpr const char* kStates[] = {
    "late",         "early",        "too late",  "too early",
    "too loud",     "too quiet",    "too soft",  "too bright",
    "too dark",     "too fast",     "too slow",  "too long",
    "too short",    "too tight",    "too loose", "too low",
    "too high",     "missing",      "broken",    "loose",
    "stuck",        "crooked",      "off",       "wrong",
    "out of focus", "out of time",  "not there", "in the wrong place",
    "hard to see",  "hard to hear", "behind",    "ahead",
    "flat",         "sharp",        "noisy",     "great",
};
// Read after "needs to be".
constexpr const char* kChanges[] = {
    "louder", "softer",  "brighter", "darker",  "faster", "slower",  "earlier",  "later",
    "higher", "lower",   "tighter",  "shorter", "longer", "fixed",   "replaced", "preset",
    "reset",  "checked", "moved",    "cleaned", "taped",  "painted", "sharper",  "cleaner",
};
// Read after "please", "should" or "we need to", and before the thing.
constexpr const char* kActions[] = {
    "check",     "fix",        "add",      "move", "cut",    "reset", "preset",   "replace",
    "bring up",  "bring down", "fade out", "hold", "repeat", "run",   "clean up", "tighten",
    "slow down", "speed up",   "watch",    "find", "paint",  "tape",  "mark",     "strike",
    "focus",     "change",     "rehearse", "set",  "lower",  "raise", "open",     "close",
};
// Follow the thing directly as its verb, as in "the hat fell off".
constexpr const char* kEvents[] = {
    "fell",    "fell off",    "dropped",  "broke",     "came loose",  "came off",      "ripped",
    "tore",    "slipped",     "missed",   "started",   "stopped",     "cut out",       "went out",
    "shook",   "moved",       "opened",   "closed",    "slammed",     "stuck",         "flickered",
    "came in", "came undone", "was late", "was early", "was missing", "was not there", "dropped out",
};
// Fill "on the ... side of the stage".
constexpr const char* kSides[] = {"left", "right", "wrong", "other", "far", "near"};

// Where a note happens: its place references plus the everyday ones.
Sentence template_place(size_t k) {
  // n runs 1..29, and k%10 picks the kind of place. Example: k = 1 gives n = 8 and so "on page
  // twenty five" (8*3%99+1); k = 2 gives n = 15 and so "on cue seventy six". In the top-of case,
  // k%3 == 0 gives "at the top of act two" and any other k gives "at the top of the show".
  const int n = static_cast<int>(k * 7 % 29) + 1;
  switch (k % 10) {
    case 0:
      return join({"in", "scene"}, number_words(n % 20 + 1));
    case 1:
      return join({"on", "page"}, number_words(n * 3 % 99 + 1));
    case 2:
      return join({"on", "cue"}, number_words(n * 5 % 99 + 1));
    case 3:
      return {"in", "act", k % 4 < 2 ? "one" : "two"};
    case 4:
      return {"at", "the", "top", "of", k % 3 ? "the" : "act", k % 3 ? "show" : "two"};
    case 5:
      return join({"at", "the", "end", "of", "the"}, spoken_words(kMoments[k / 10 % std::size(kMoments)]));
    case 6:
      return join({"during", "the"}, spoken_words(kMoments[k / 10 % std::size(kMoments)]));
    case 7:
      return join({k % 4 < 2 ? "before" : "after", "the"},
                  spoken_words(kMoments[k / 10 % std::size(kMoments)]));
    case 8:
      return {"on", "the", kSides[k / 10 % std::size(kSides)], "side", "of", "the", "stage"};
    // One place in ten is empty, so some notes end without a place.
    default:
      return {};
  }
}

// Wraps k around the list, and splits a multi-word entry such as "too late" into words.
template <size_t N>
Sentence pick(const char* const (&list)[N], size_t k) {
  return spoken_words(list[k % N]);
}

// One note from the k-th template, its slots filled by a generator seeded
// with k: the same corpus on every build, without slots moving in step.
Sentence template_note(size_t k, const std::vector<Sentence>& leads, const std::vector<Sentence>& terms,
                       const std::vector<Sentence>& names, const std::vector<Sentence>& owners) {
  // Seeding with k+1 gives each index its own fixed draws. a picks the thing; b and c fill the
  // other slots, and c also picks the place.
  std::minstd_rand draw(static_cast<uint32_t>(k + 1));
  const size_t a = draw(), b = draw(), c = draw();
  // A member's things are named in the possessive ("Hazel's coat"); every
  // fourth note says whose the thing is.
  if (k % 4 == 3 && !owners.empty()) {
    const Sentence& owner = owners[b % owners.size()];
    Sentence thing = (k % 8 == 3 && !terms.empty()) ? terms[a % terms.size()] : pick(kThings, a);
    Sentence s;
    switch (k / 4 % 4) {
      case 0:
        s = join(join(owner, thing), join({"was"}, pick(kStates, c)));
        break;
      case 1:
        s = join(join(owner, thing), pick(kEvents, c));
        break;
      case 2:
        s = join(join({"please"}, pick(kActions, c)), join(owner, thing));
        break;
      default:
        s = join(join({"the"}, thing), join({"for"}, join(owner, pick(kMoments, c))));
        break;
    }
    s = join(s, template_place(c));
    // Two notes in three start with a lead; those with k%3 == 2 start bare.
    if (k % 3 != 2 && !leads.empty()) s = join(leads[(k / 3) % leads.size()], s);
    return s;
  }
  // Team terms stand in for things half the time, so they meet the frames too.
  Sentence thing = (k % 2 && !terms.empty()) ? terms[a % terms.size()] : pick(kThings, a);
  Sentence other = pick(kThings, c);
  // Without member names, the frames say "the actor".
  Sentence name = names.empty() ? Sentence{"the", "actor"} : names[b % names.size()];
  Sentence s;
  // Example: k = 0 gives "the <thing> was <state>", and k = 5 gives "<name> needs a <thing> for
  // the <other>".
  switch (k % 12) {
    case 0:
      s = join(join({"the"}, thing), join({"was"}, pick(kStates, b)));
      break;
    case 1:
      s = join(join({"the"}, thing), pick(kEvents, b));
      break;
    case 2:
      s = join(join({"please"}, pick(kActions, b)), join({"the"}, thing));
      break;
    case 3:
      s = join(join({"the"}, thing), join({"needs", "to", "be"}, pick(kChanges, b)));
      break;
    case 4:
      s = join(join({"we", "need", "a"}, thing), join({"for", "the"}, other));
      break;
    case 5:
      s = join(join(name, {"needs", "a"}), join(thing, join({"for", "the"}, other)));
      break;
    case 6:
      s = join(join(join({"the"}, thing), join({"for"}, name)), join({"was"}, pick(kStates, b)));
      break;
    case 7:
      s = join(join(join({"the"}, thing), join({"of", "the"}, other)), join({"was"}, pick(kStates, b)));
      break;
    case 8:
      s = join(join(join({"the"}, thing), join({"on", "the"}, other)), pick(kEvents, b));
      break;
    case 9:
      s = join(name, join({"should"}, join(pick(kActions, b), join({"the"}, thing))));
      break;
    case 10:
      s = join(join({"the"}, thing),
               join({"was", "on", "the"}, {kSides[b % std::size(kSides)], "side", "of", "the", "stage"}));
      break;
    default:
      s = join(join({"we", "need", "to"}, pick(kActions, b)), join({"the"}, thing));
      break;
  }
  s = join(s, template_place(c));
  // As in the owner branch, with the lead chosen by k/3 so three neighbouring notes share one.
  if (k % 3 != 2 && !leads.empty()) s = join(leads[(k / 3) % leads.size()], s);
  return s;
}

}  // namespace

// "hazel" gives "hazel's". A word longer than two characters that already ends in 's is returned
// unchanged.
std::string possessive(const std::string& word) {
  if (word.size() > 2 && word.compare(word.size() - 2, 2, "'s") == 0) return word;
  return word + "'s";
}

// Only 0..999 are spelled; any other value gives an empty list.
std::vector<std::string> number_words(int value) {
  std::vector<std::string> out;
  if (value < 0 || value > 999) return out;
  // Hundreds give the digit and "hundred" with no "and": 305 gives "three hundred five", and 300
  // gives just "three hundred".
  if (value >= 100) {
    out.push_back(kOnes[value / 100]);
    out.push_back("hundred");
    value %= 100;
    if (value == 0) return out;
  }
  // Below 20 the value is one word; otherwise it is the tens word plus any nonzero unit. So 42
  // gives "forty two" and 40 gives "forty".
  if (value < 20) {
    out.push_back(kOnes[value]);
  } else {
    out.push_back(kTens[value / 10]);
    if (value % 10) out.push_back(kOnes[value % 10]);
  }
  return out;
}

// Letters and digits build lowercase words, and anything else except an inner apostrophe ends a
// word. So "Cue 14b!" gives "cue", "fourteen", "b".
std::vector<std::string> spoken_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  // Ends the current word: trailing apostrophes are dropped, so "actors'" becomes "actors", and
  // digit runs are spelled out.
  auto flush = [&] {
    while (!current.empty() && current.back() == '\'') current.pop_back();
    if (current.empty()) return;
    bool digits = std::all_of(current.begin(), current.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Up to three digits are read as one number: "120" gives "one hundred twenty", and "007" gives
    // "seven".
    if (digits && current.size() <= 3) {
      for (auto& w : number_words(std::stoi(current))) words.push_back(w);
    } else if (digits) {
      for (char c : current)
        for (auto& w : number_words(c - '0')) words.push_back(w);
    } else {
      words.push_back(current);
    }
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Curly apostrophe (U+2019) reads as the straight one.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x99) {
      // Like the straight apostrophe, it is kept only inside a word, and its three bytes are
      // skipped.
      if (!current.empty()) current.push_back('\'');
      i += 2;
      continue;
    }
    if (std::isalnum(c)) {
      // A change between letters and digits ("c9", "14b") separates words.
      if (!current.empty() &&
          std::isdigit(static_cast<unsigned char>(current.back())) != (std::isdigit(c) != 0))
        flush();
      current.push_back(static_cast<char>(std::tolower(c)));
    } else if (c == '\'' && !current.empty()) {
      current.push_back('\'');
    } else {
      flush();
    }
  }
  flush();
  return words;
}

// Each tag name, alias and member name becomes its spoken words joined by spaces. Aliases and
// names are sorted and deduplicated, and empty results are dropped. Tags are sorted and merged, so
// the output depends only on what is heard, not on catalog order or spelling.
TeamVocabulary heard_vocabulary(const TeamVocabulary& vocabulary) {
  auto heard = [](const std::string& text) {
    std::string out;
    // For example, "Down-Stage L" becomes "down stage l".
    for (const auto& w : spoken_words(text)) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  TeamVocabulary out;
  for (const auto& tag : vocabulary.tags) {
    TagTerms t{heard(tag.name), {}};
    for (const auto& alias : tag.aliases)
      if (auto a = heard(alias); !a.empty()) t.aliases.push_back(std::move(a));
    std::sort(t.aliases.begin(), t.aliases.end());
    t.aliases.erase(std::unique(t.aliases.begin(), t.aliases.end()), t.aliases.end());
    // A tag is dropped only when its name and all its aliases have no spoken words; a tag with an
    // empty name but some aliases is kept.
    if (!t.name.empty() || !t.aliases.empty()) out.tags.push_back(std::move(t));
  }
  // Sorting by name and then aliases, and removing equal neighbours, merges tags that are heard
  // the same, such as "Sound" and "SOUND" with equal aliases.
  std::sort(out.tags.begin(), out.tags.end(), [](const TagTerms& a, const TagTerms& b) {
    return std::tie(a.name, a.aliases) < std::tie(b.name, b.aliases);
  });
  out.tags.erase(std::unique(out.tags.begin(), out.tags.end(),
                             [](const TagTerms& a, const TagTerms& b) {
                               return a.name == b.name && a.aliases == b.aliases;
                             }),
                 out.tags.end());
  for (const auto& name : vocabulary.member_names)
    if (auto n = heard(name); !n.empty()) out.member_names.push_back(std::move(n));
  std::sort(out.member_names.begin(), out.member_names.end());
  out.member_names.erase(std::unique(out.member_names.begin(), out.member_names.end()),
                         out.member_names.end());
  return out;
}

// The fixed rehearsal phrases come first. They also form the pool that terms, names and owners are
// paired with below.
std::vector<Sentence> domain_corpus(const TeamVocabulary& team) {
  // The catalog's order and spelling are nothing the recogniser hears: one set
  // of words gives one corpus, and so one model.
  const TeamVocabulary vocabulary = heard_vocabulary(team);
  std::vector<Sentence> corpus;
  std::vector<Sentence> phrases;
  for (const char* p : kRehearsalPhrases) phrases.push_back(words_of(p));
  for (const auto& p : phrases) append(corpus, p);

  // References close a note or sit inside it ("... in scene three", "... on page 12").
  for (int n = 1; n <= kPageAndCueNumbers; ++n) {
    if (n <= kSceneNumbers) {
      append(corpus, join({"scene"}, number_words(n)));
      append(corpus, join({"in", "scene"}, number_words(n)));
    }
    // Together with the two scene forms for n up to 30, this loop adds 120*4+30*2 = 540 reference
    // sentences.
    append(corpus, join({"page"}, number_words(n)));
    append(corpus, join({"on", "page"}, number_words(n)));
    append(corpus, join({"cue"}, number_words(n)));
    append(corpus, join({"on", "cue"}, number_words(n)));
  }
  // Produces "scene one point two" through "scene nine point two", with the point number n%4+1.
  for (int n = 1; n <= 9; ++n)
    append(corpus, join(join({"scene"}, number_words(n)), join({"point"}, number_words(n % 4 + 1))));
  append(corpus, words_of("act one"));
  append(corpus, words_of("act two"));
  append(corpus, words_of("script page number"));

  // Department words lead notes ("Lighting: ...") and appear inside them.
  size_t rotation = 0;
  std::vector<Sentence> terms;
  for (const auto& tag : vocabulary.tags) {
    append(terms, words_of(tag.name));
    for (const auto& alias : tag.aliases) append(terms, words_of(alias));
  }
  // Each term appears alone, before three rotating phrases and in three fixed frames, which makes
  // seven sentences per term.
  for (const auto& term : terms) {
    append(corpus, term);
    // rotation is shared with the name and owner loops, so each entry pairs with the next phrase
    // in turn rather than all starting at the first.
    for (int k = 0; k < 3; ++k) append(corpus, join(term, phrases[rotation++ % phrases.size()]));
    append(corpus, join(join({"check", "the"}, term), {"in", "scene", "one"}));
    append(corpus, join(join({"the"}, term), {"on", "page", "ten"}));
    append(corpus, join(join({"the"}, term), {"cue", "was", "late"}));
  }
  // Each name appears alone, after "tell", before one rotating phrase and inside "ask ... to check
  // it". A name with no spoken words is skipped.
  for (const auto& name : vocabulary.member_names) {
    Sentence n = words_of(name);
    if (n.empty()) continue;
    append(corpus, n);
    append(corpus, join({"tell"}, n));
    append(corpus, join(n, phrases[rotation++ % phrases.size()]));
    append(corpus, join({"ask"}, join(n, {"to", "check", "it"})));
  }
  // Leads are the tag names followed by the fixed department words; aliases appear as terms but
  // never as leads.
  std::vector<Sentence> leads;
  for (const auto& tag : vocabulary.tags) append(leads, words_of(tag.name));
  for (const char* lead : kDepartmentLeads) append(leads, words_of(lead));
  add_placed_phrases(corpus, phrases, leads);

  // Members by first name, full name and either in the possessive.
  std::vector<Sentence> names, owners;
  // Example: "hazel jones" gives the names "hazel" and "hazel jones", and the owners "hazel's" and
  // "hazel jones's".
  for (const auto& name : vocabulary.member_names) {
    Sentence n = words_of(name);
    if (n.empty()) continue;
    names.push_back({n.front()});
    names.push_back(n);
    owners.push_back({possessive(n.front())});
    if (n.size() > 1) owners.push_back(join(Sentence(n.begin(), n.end() - 1), {possessive(n.back())}));
  }
  for (const auto& owner : owners) {
    append(corpus, owner);
    append(corpus, join(owner, phrases[rotation++ % phrases.size()]));
  }
  // Each template note depends only on k and the lists, so the same vocabulary yields the same
  // notes on every build.
  for (size_t k = 0; k < kTemplateNotes; ++k) append(corpus, template_note(k, leads, terms, names, owners));
  return corpus;
}

// Depends only on the heard vocabulary, like domain_corpus, so the fingerprint does not change
// with catalog order, case or punctuation.
std::string vocabulary_fingerprint(const TeamVocabulary& team) {
  // FNV-1a over the words as heard, with separators, in the order domain_corpus uses.
  const TeamVocabulary vocabulary = heard_vocabulary(team);
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    // A separator after each string marks where it ends, so "ab","c" and "a","bc" mix different
    // byte streams.
    h ^= 0xff;
    h *= 1099511628211ULL;
  };
  // The labels record what each word belongs to, so moving a word from a tag name to an alias
  // changes the hash.
  for (const auto& tag : vocabulary.tags) {
    mix("tag");
    for (auto& w : spoken_words(tag.name)) mix(w);
    for (const auto& alias : tag.aliases) {
      mix("alias");
      for (auto& w : spoken_words(alias)) mix(w);
    }
  }
  for (const auto& name : vocabulary.member_names) {
    mix("member");
    for (auto& w : spoken_words(name)) mix(w);
  }
  char text[17];
  // Sixteen lowercase hex digits plus the terminator exactly fill the 17-byte buffer.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace vm::transcription
