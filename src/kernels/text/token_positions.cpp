/*
 * Finds where a feature occurs in a text, and reads places that are already written out as text.
 * The search runs one scan with an interchangeable test: first for word boundaries at both ends,
 * then, if that accepted nothing, with a test that accepts every match. Reading a written place
 * cuts off the word and passes each offset to a strict integer parser, which throws on anything
 * else.
 */
#include "kernels/text/token_positions.hpp"

#include <charconv>
#include <stdexcept>

namespace corvane::kernels {
namespace {

bool is_word(std::span<const bool> word_characters, std::size_t position) {
  // A position beyond the mask counts as a non-word character, which also covers the end of the
  // text.
  return position < word_characters.size() && word_characters[position];
}

bool boundary_at(std::span<const bool> word_characters, std::size_t position) {
  const bool before = position > 0 && is_word(word_characters, position - 1);
  return before != is_word(word_characters, position);
}

template <class Accept>
std::vector<TextSpan> occurrences(std::u32string_view text, std::u32string_view feature,
                                  Accept accept) {
  std::vector<TextSpan> spans;
  std::size_t from = 0;
  // Equality is allowed because an empty feature also matches at the very end.
  while (from <= text.size()) {
    const std::size_t found = text.find(feature, from);
    if (found == std::u32string_view::npos) break;
    const std::size_t end = found + feature.size();
    if (accept(found, end)) {
      spans.push_back({static_cast<std::int64_t>(found), static_cast<std::int64_t>(end)});
      // An empty match would be found again at the same place.
      from = feature.empty() ? end + 1 : end;
    } else {
      // A refused match moves the search by one place only. In "ba a a" the feature "a a" is
      // refused at 1, and the overlapping match at 3 would be missed if the search went on from 4.
      from = found + 1;
    }
  }
  return spans;
}

/// An offset as the explainer writes it: what `int(text)` reads (blanks around, an optional
/// sign), or a whole number in floating-point form such as "0.0", which the explainer writes for
/// a text of one piece (its table of piece starts is then a float array).
std::int64_t decimal(std::u32string_view text) {
  std::string ascii;
  for (const char32_t c : text) {
    // Checked before the cast to char, which would otherwise cut a wide code point down to some
    // unrelated character.
    if (c > 0x7F) throw std::invalid_argument("invalid literal for an offset");
    ascii += static_cast<char>(c);
  }
  const std::size_t first = ascii.find_first_not_of(' ');
  const std::size_t last = ascii.find_last_not_of(' ');
  std::string_view digits = first == std::string::npos
                                ? std::string_view()
                                : std::string_view(ascii).substr(first, last - first + 1);
  // std::from_chars takes a minus sign but no plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const std::size_t point = digits.find('.');
  if (point != std::string_view::npos && point > 0 &&
      digits.find_first_not_of('0', point + 1) == std::string_view::npos) {
    // "3.00" becomes "3"; "3.5" and ".0" keep their point and are refused below.
    digits = digits.substr(0, point);
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the whole text to be consumed refuses "12x"; a value beyond 64 bits arrives here as
  // an error too.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + ascii + "'");
  }
  return value;
}

}  // namespace

std::vector<TextSpan> feature_spans(std::u32string_view text, std::span<const bool> word_characters,
                                    std::u32string_view feature) {
  std::vector<TextSpan> whole_words =
      occurrences(text, feature, [&](std::size_t begin, std::size_t end) {
        return boundary_at(word_characters, begin) && boundary_at(word_characters, end);
      });
  if (!whole_words.empty()) return whole_words;
  return occurrences(text, feature,
                     [](std::size_t /*begin*/, std::size_t /*end*/) { return true; });
}

ReportedPlaces reported_places(std::u32string_view text) {
  // The last underscore divides, so "snake_case_3-17" gives "snake_case" with 3 and 17. Without
  // one, the word stays empty and the whole text is read as offsets.
  const std::size_t underscore = text.rfind(U'_');
  ReportedPlaces places;
  std::u32string_view offsets = text;
  if (underscore != std::u32string_view::npos) {
    places.word = std::u32string(text.substr(0, underscore));
    offsets = text.substr(underscore + 1);
  }
  std::size_t from = 0;
  while (true) {
    const std::size_t hyphen = offsets.find(U'-', from);
    // On the last piece the length is huge and substr clamps it to the end. Every hyphen
    // separates, so a leading one leaves an empty piece, which throws.
    places.starts.push_back(decimal(offsets.substr(from, hyphen - from)));
    if (hyphen == std::u32string_view::npos) break;
    from = hyphen + 1;
  }
  return places;
}

}  // namespace corvane::kernels
