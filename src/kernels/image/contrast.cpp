/*
 * Keeps the first non-NaN number across calls, compares later ones with it and stops at a
 * difference.
 */
#include "kernels/image/contrast.hpp"

#include <cmath>

namespace corvane::kernels {

void ContrastTest::add(std::span<const double> values) {
  for (const double value : values) {
    if (found_) return;
    if (std::isnan(value)) continue;
    if (!first_) {
      first_ = value;
    } else {
      found_ = value != *first_;
    }
  }
}

}  // namespace corvane::kernels
