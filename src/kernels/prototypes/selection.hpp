// Prototype selection: a few weighted candidates that together resemble a set of rows.
//
// With K the Gaussian kernel between candidates and mu_i the mean kernel value of candidate i with
// the rows, the selection maximises  w·mu − w·K·w / 2  over non-negative weights w that are zero
// outside the chosen set. It grows the set greedily: the gradient of the objective at candidate i
// is  mu_i − Σ_s w_s K(i, s), so each step takes the candidate with the largest gradient, solves
// for the weights of the chosen ones exactly (a non-negative quadratic programme over at most
// `count` weights, by an active-set method, so that a nearly singular kernel gets its optimum and
// not an approximation of it), and stops early once no gradient is positive beyond rounding.
//
// Columns are scaled by the candidates' standard deviation and a constant column is left out, so
// no unit dominates; the squared kernel width is the number of columns used. Scaling mu by any
// positive factor scales the optimal weights by the same factor and changes no choice, so mu is
// computed in logarithms and scaled to a largest value of 1: a row far from every candidate still
// gets prototypes, where plain exponentials would all underflow to zero. Only the kernel columns of
// the chosen candidates are kept, never a candidates × candidates or rows × candidates matrix.
#pragma once

#include <vector>

#include "kernels/matrix.hpp"

namespace corvane::kernels {

struct Selection {
  /// One weight per chosen candidate, in the order of choice; they sum to 1.
  std::vector<double> weights;
  /// Positions of the chosen candidates among the candidate rows.
  std::vector<std::size_t> positions;
  /// The objective after each step, in the units of the unscaled kernel.
  std::vector<double> objectives;
};

/// Chooses at most `count` prototypes among `candidates` for `rows`. No candidates or rows, columns
/// that differ, or a value that is not finite are `std::invalid_argument`.
Selection select_prototypes(RowMatrix rows, RowMatrix candidates, std::size_t count, Poll poll);

}  // namespace corvane::kernels
