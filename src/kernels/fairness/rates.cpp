/*
 * Computes two fairness measures from per-group counts of rows and favourable outcomes. Both
 * reject totals that aren't positive, the difference for each group, the differential measure only
 * for the sum over its groups.
 */
#include "kernels/fairness/rates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::kernels {
namespace {

double rate(const GroupCounts& group, const char* name) {
  // Negated so that a NaN count is rejected along with zero and negative ones.
  if (!(group.rows > 0))
    throw std::invalid_argument(std::string("the ") + name + " group is empty");
  return group.favourable / group.rows;
}

/// The spread of logarithms that are all minus infinity is nought, not NaN: the groups agree.
struct Spread {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();

  void add(double value) {
    // The running bound comes first, so a NaN compares false and leaves it unchanged: a group with
    // no rows at concentration 0 gives 0/0 and is passed over.
    low = std::min(low, value);
    high = std::max(high, value);
  }
  [[nodiscard]] double width() const { return high == low ? 0.0 : high - low; }
};

}  // namespace

double parity_difference(const GroupCounts& unprivileged, const GroupCounts& privileged) {
  return rate(unprivileged, "unprivileged") - rate(privileged, "privileged");
}

double smoothed_differential_fairness(std::span<const GroupCounts> groups, double concentration) {
  if (!(concentration >= 0)) {
    throw std::invalid_argument("the concentration must be a number of at least 0");
  }
  Spread rates;
  Spread complements;
  double rows = 0;
  for (const GroupCounts& group : groups) {
    // With 3 favourable of 10 rows and concentration 2 this is 4/12.
    const double smoothed = (group.favourable + concentration / 2) / (group.rows + concentration);
    rates.add(std::log(smoothed));
    complements.add(std::log1p(-smoothed));
    rows += group.rows;
  }
  if (!(rows > 0)) throw std::invalid_argument("there are no rows to measure");
  return std::max(rates.width(), complements.width());
}

}  // namespace corvane::kernels
