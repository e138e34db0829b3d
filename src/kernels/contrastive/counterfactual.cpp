/*
 * Builds candidate values for one feature, orders them by closeness to the row's value, and
 * narrows the interval in which the label changes. The first pass turns a flip on the grid into a
 * bracket; refinement then grids that bracket again, asks the callback for the first flip, and
 * moves the ends. Ordering nearest first is what makes the candidate before a flip the closest
 * known value that did not flip.
 */
#include "kernels/contrastive/counterfactual.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane::kernels::contrastive {

std::vector<double> value_grid(double lb, double ub, bool integer) {
  // Evenly spaced as start + i × step with the last point exactly the upper end.
  constexpr auto divisions = static_cast<double>(kIntervals - 1);
  const double delta = ub - lb;
  const double step = delta / divisions;
  std::vector<double> grid;
  grid.reserve(kIntervals);
  for (std::size_t i = 0; i < kIntervals; ++i) {
    const auto position = static_cast<double>(i);
    // When the step is zero, because the bounds coincide or the division underflows, the position
    // is divided first so that a tiny delta is not lost.
    double point = step == 0.0 ? position / divisions * delta + lb : position * step + lb;
    if (i + 1 == kIntervals) point = ub;
    if (integer) {
      point = std::trunc(point);
    } else {
      const double scale = std::pow(10.0, kDecimals);
      point = std::nearbyint(point * scale) / scale;
    }
    grid.push_back(point);
  }
  // Truncating or rounding can merge points, and unique drops only adjacent duplicates, so sorting
  // comes first. Integer bounds 0 and 3 leave 0, 1, 2, 3.
  std::ranges::sort(grid);
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  return grid;
}

std::vector<double> distance_order(const std::vector<double>& grid, double value) {
  std::vector<double> ordered = grid;
  // Stability keeps the ascending order of the grid among equally distant values.
  std::ranges::stable_sort(
      ordered, [value](double a, double b) { return std::abs(a - value) < std::abs(b - value); });
  return ordered;
}

double rounded(double value) {
  if (!std::isfinite(value)) return value;
  // The shortest decimal text to three places is correctly rounded from the exact binary value.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", kDecimals, value);
  return std::strtod(text, nullptr);
}

// With the grid 0, 2, 4, 6 and r = 5, a flip at 2 gives {2, 4} and a flip at 6 gives {5, 6}. At
// either end of the grid r stands in for the absent neighbour.
Bracket first_bracket(const std::vector<double>& ascending, std::size_t index, double r) {
  const double changed = ascending[index];
  if (changed < r) {
    const double upper = index + 1 == ascending.size() ? r : std::min(ascending[index + 1], r);
    return {changed, upper};
  }
  const double lower = index == 0 ? r : std::max(ascending[index - 1], r);
  return {lower, changed};
}

std::optional<Refinement> refine(double value, Bracket bracket, bool integer,
                                 const FirstFlip& first_flip) {
  const double r = rounded(value);
  for (std::size_t depth = 0;; ++depth) {
    const std::vector<double> values =
        distance_order(value_grid(bracket.lower, bracket.upper, integer), value);
    const std::optional<std::size_t> flip = first_flip(values);
    if (!flip) return std::nullopt;
    const std::size_t k = *flip;
    const double found = values[k];
    // The flip becomes the far end and the candidate before it the near end; with k = 0 the near
    // end stays. For an integer value of 5 and the bracket {2, 4}, the order is 4, 3, 2, and a
    // flip at 3 leaves {3, 4}.
    if (found < r) {
      bracket.lower = found;
      if (k >= 1) bracket.upper = values[k - 1];
    } else {
      if (k >= 1) bracket.lower = values[k - 1];
      bracket.upper = found;
    }
    const std::size_t levels = depth + 1;
    // Tested before the width, so a bracket that turns narrow on the sixteenth level still reports
    // the limit.
    if (levels > kMaxRecursion) return Refinement{found, levels, true};
    const double width = std::abs(bracket.upper - bracket.lower);
    // The real tolerance grows with the lower end: at 1000 it is 0.001 + 0.01 = 0.011.
    const bool narrow = integer
                            ? width <= 1.0
                            : width <= std::pow(10.0, -kDecimals) + 1e-05 * std::abs(bracket.lower);
    if (narrow) return Refinement{found, levels, false};
  }
}

}  // namespace corvane::kernels::contrastive
