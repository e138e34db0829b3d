// Where the pieces of a text that LIME split stand in it.
//
// LIME splits a text at the pattern "(expression)|$" and keeps every piece that is not empty:
// the text between two separators, the separator (the outer group), and what each group of the
// expression itself captured. Its offsets add up the lengths of all pieces, so with an expression
// that holds groups of its own, the pieces that repeat part of a separator push every later offset
// past the text. Here the split is walked match by match, and each piece takes the place where its
// group matched: a piece always slices out of the text, whatever the expression.
#pragma once

#include <vector>

#include "bind/bind.hpp"

namespace corvane::lime {

/// The offset in `text` of each of `pieces`, which LIME split from `text` with `split_expression`
/// (a regular expression, or a tokenizer function). Where the walk does not give back the same
/// pieces (a tokenizer's pieces are contiguous), the offsets are the running sum of their lengths.
std::vector<std::int64_t> piece_starts(Any text, Any split_expression, Any pieces);

/// The same as a NumPy integer array, the form of LIME's own offsets.
nb::object piece_start_array(Any text, Any split_expression, Any pieces);

}  // namespace corvane::lime
