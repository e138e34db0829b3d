// Fairness measures from favourable-outcome counts.
//
// Spark brings back, for each group of rows, how many rows it holds and how many of them have the
// favourable outcome (both may be sums of sample weights). Everything after that is arithmetic on
// a handful of numbers, here.
//
// Statistical parity difference is the favourable rate of the unprivileged group minus that of the
// privileged group. Smoothed empirical differential fairness smooths each group's rate with a
// symmetric Dirichlet prior, (favourable + concentration / 2) / (rows + concentration), and answers
// the largest absolute log ratio between the rates of two groups, or between their complements.
// That largest ratio is the spread between the largest and the smallest logarithm, so one pass
// over the groups finds it.
#pragma once

#include <span>

namespace corvane::kernels {

struct GroupCounts {
  double favourable = 0;
  double rows = 0;
};

/// The unprivileged rate minus the privileged one. An empty group is a `std::invalid_argument`.
double parity_difference(const GroupCounts& unprivileged, const GroupCounts& privileged);

/// The differential fairness epsilon of the groups. No rows, or a concentration that is negative
/// or not a number, is a `std::invalid_argument`.
double smoothed_differential_fairness(std::span<const GroupCounts> groups, double concentration);

}  // namespace corvane::kernels
