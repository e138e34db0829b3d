// Value grids of the single-feature counterfactual search, and the narrowing of a flip.
//
// A numeric feature is tried at ten evenly spaced values between its bounds, nearest to the
// row's value first. When one of them changes the model's label, the change lies between it and
// its grid neighbour on the row's side. A fresh grid over that bracket is scored in one batch and
// the bracket shrinks to the nearest flipping value and its neighbour, level after level, until it
// is one unit wide (whole-number features), its ends agree to 0.001 (real features), or the
// depth limit is passed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace corvane::kernels::contrastive {

constexpr std::size_t kIntervals = 10;
constexpr int kDecimals = 3;
constexpr std::size_t kMaxRecursion = 15;

/// The distinct grid values between lb and ub, ascending: whole numbers (fractions dropped) for
/// an integer feature, otherwise reals rounded to three decimals, halves to even.
std::vector<double> value_grid(double lb, double ub, bool integer);

/// The grid values sorted by their distance from `value`, the smaller of two equally far first.
std::vector<double> distance_order(const std::vector<double>& grid, double value);

/// `value` rounded to three decimals as a decimal number, halves to even.
double rounded(double value);

struct Bracket {
  double lower;
  double upper;
};

/// The bracket of a first-pass flip at `ascending[index]`: from the flipping value to its grid
/// neighbour on the side of the row's rounded value `r`, never beyond `r`.
Bracket first_bracket(const std::vector<double>& ascending, std::size_t index, double r);

/// Scores the row with the feature at each value (in the given order) and answers the position
/// of the first value that changes the label, if any.
using FirstFlip = std::function<std::optional<std::size_t>(const std::vector<double>& values)>;

struct Refinement {
  double value;
  /// How many levels were scored.
  std::size_t levels;
  bool limit_reached;
};

/// Narrows the bracket level by level; nothing when a level has no flipping value.
std::optional<Refinement> refine(double value, Bracket bracket, bool integer,
                                 const FirstFlip& first_flip);

}  // namespace corvane::kernels::contrastive
