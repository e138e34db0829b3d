// Where the words and n-grams of an explanation stand in the text that was explained.
//
// Offsets count code points, so the text comes in as UTF-32 together with a mask that says which
// of its code points are word characters (the caller knows the character classes). A feature is
// looked for as a whole word first: an occurrence counts when a word boundary lies at both of its
// ends, a boundary being a place where exactly one neighbour is a word character (the ends of the
// text count as non-word neighbours). Only a feature without any whole-word occurrence is then
// looked for anywhere, so a word reports either its whole-word places or its literal ones. Scans
// run from the start of the text and go on after the end of each match, so matches never overlap.
//
// The explainer can also report places itself, as "word_3-17": the word, an underscore and its
// start offsets joined by hyphens. The word may hold underscores and hyphens of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::kernels {

struct TextSpan {
  std::int64_t begin;
  std::int64_t end;
};

/// The occurrences of `feature` in `text`: its whole-word ones, or when it has none, all of them.
std::vector<TextSpan> feature_spans(std::u32string_view text, std::span<const bool> word_characters,
                                    std::u32string_view feature);

/// A place text "word_1-2" split into the word and its start offsets.
struct ReportedPlaces {
  std::u32string word;
  std::vector<std::int64_t> starts;
};

/// Reads a place text; an offset that is no whole number (a decimal integer, or one written with
/// a fraction of zeros) is a `std::invalid_argument`.
ReportedPlaces reported_places(std::u32string_view text);

}  // namespace corvane::kernels
