#pragma once
// The text a team's language model is estimated from: its tag names and
// aliases, its members' names, numbers as they are spoken in notes, and the
// everyday words of rehearsal notes.

#include <string>
#include <string_view>
#include <vector>

#include "transcription_engine.h"

namespace vm::transcription {

using Sentence = std::vector<std::string>;

// Lower-case words of a text: letters, digits and inner apostrophes; every
// other character separates words. Digits are spelt out ("42" -> forty two) so
// that they match what the recogniser can hear.
std::vector<std::string> spoken_words(std::string_view text);

// Number words for 0..999 as a note would say them ("one hundred twenty").
std::vector<std::string> number_words(int value);

// A member's name in the possessive ("hazel" -> "hazel's").
std::string possessive(const std::string& word);

// The vocabulary as the recogniser hears it: every term in spoken words,
// tags, aliases and names sorted and without repeats. Two catalogs that differ
// only in order, case or punctuation give the same one.
TeamVocabulary heard_vocabulary(const TeamVocabulary& vocabulary);

// Every sentence of the team's corpus, built-in rehearsal phrasing first:
// its tags, aliases and department lead words in note frames, its members by
// name and in the possessive, and cue, page and scene numbers. Only what the
// team says more than anyone else; everyday English comes from the generic
// model the team's model is mixed with.
std::vector<Sentence> domain_corpus(const TeamVocabulary& vocabulary);

// A stable digest of what the model depends on (of heard_vocabulary); a
// different value means the model must be rebuilt.
std::string vocabulary_fingerprint(const TeamVocabulary& vocabulary);

}  // namespace vm::transcription
