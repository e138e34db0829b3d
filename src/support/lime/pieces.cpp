/*
 * Recovers where each piece begins by repeating the split with match positions at hand.
 * `piece_starts` trusts those positions only when the repeated split equals the given pieces in
 * number, order and text, and otherwise adds up lengths. `piece_start_array` copies the result
 * into a new array.
 */
#include "support/lime/pieces.hpp"

#include <algorithm>

namespace corvane::lime {
namespace {

struct Piece {
  nb::object text;
  std::int64_t start;
};

/// The pieces of LIME's split with their places, or nothing for a tokenizer function.
std::vector<Piece> split_places(Any text, Any split_expression) {
  std::vector<Piece> placed;
  // An empty result differs in size from any non-empty list of pieces, which leads `piece_starts`
  // to its running sum.
  if (!nb::isinstance<nb::str>(text) || !nb::isinstance<nb::str>(split_expression)) return placed;
  const nb::object splitter =
      imported("re", "compile")(nb::str("({})|$").attr("format")(split_expression));
  const auto groups = nb::cast<std::int64_t>(splitter.attr("groups"));
  const auto keep = [&placed](nb::object piece, std::int64_t start) {
    if (truthy(piece)) placed.push_back({std::move(piece), start});
  };
  std::int64_t last = 0;
  for (const nb::object& match : elements(splitter.attr("finditer")(text))) {
    const auto begin = nb::cast<std::int64_t>(match.attr("start")());
    keep(text[nb::slice(nb::int_(last), nb::int_(begin), nb::none())], last);
    // Group 1 is the whole separator, later groups are parts of it. "a, b" split by "(,) " gives
    // "a" at 0, ", " at 1, "," at 1 and "b" at 3, where adding lengths would put "b" at 4. At the
    // closing "$" the groups are none and add no piece.
    for (std::int64_t group = 1; group <= groups; ++group) {
      const nb::object captured = match.attr("group")(group);
      if (!captured.is_none()) keep(captured, nb::cast<std::int64_t>(match.attr("start")(group)));
    }
    last = nb::cast<std::int64_t>(match.attr("end")());
  }
  keep(text[nb::slice(nb::int_(last), nb::none(), nb::none())], last);
  return placed;
}

}  // namespace

std::vector<std::int64_t> piece_starts(Any text, Any split_expression, Any pieces) {
  const std::vector<nb::object> given = elements(pieces);
  const std::vector<Piece> placed = split_places(text, split_expression);
  std::vector<std::int64_t> starts;
  const bool same =
      placed.size() == given.size() &&
      std::ranges::equal(placed, given, [](const Piece& piece, const nb::object& other) {
        return equals(piece.text, other);
      });
  if (same) {
    for (const Piece& piece : placed) starts.push_back(piece.start);
    return starts;
  }
  std::int64_t start = 0;
  for (const nb::object& piece : given) {
    starts.push_back(start);
    start += static_cast<std::int64_t>(nb::len(piece));
  }
  return starts;
}

nb::object piece_start_array(Any text, Any split_expression, Any pieces) {
  const std::vector<std::int64_t> starts = piece_starts(text, split_expression, pieces);
  NewArray<std::int64_t> array({starts.size()});
  std::ranges::copy(starts, array.values().begin());
  return array.object();
}

}  // namespace corvane::lime
