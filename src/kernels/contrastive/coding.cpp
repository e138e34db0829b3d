/*
 * Maps category counts to real codes, measures how widely those codes spread, and maps a real
 * number back to a category index. All three functions rely on position: code i belongs to count
 * i, and the index returned by the lookup refers to that same order.
 */
#include "kernels/contrastive/coding.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvane::kernels::contrastive {

// Counts 5, 3 and 1 have the divisor 4 and give the codes 0, 0.5 and 1.
std::vector<double> category_codes(std::span<const double> counts) {
  if (counts.empty()) throw std::invalid_argument("max() arg is an empty sequence");
  const double largest = *std::ranges::max_element(counts);
  const double divisor = largest - 1.0;
  if (divisor == 0.0) throw std::domain_error("float division by zero");
  std::vector<double> codes;
  codes.reserve(counts.size());
  for (const double count : counts) codes.push_back(std::abs(count - largest) / divisor);
  return codes;
}

// Reads one code for each count. Counts 5, 3, 1 with codes 0, 0.5, 1 have the mean 2.5 / 9, and
// the result is about 0.556.
double code_spread(std::span<const double> counts, std::span<const double> codes) {
  double total = 0.0;
  double weighted = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    weighted += codes[i] * counts[i];
  }
  if (total == 0.0) throw std::domain_error("float division by zero");
  const double mean = weighted / total;
  double deviation = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i)
    deviation += counts[i] * std::abs(codes[i] - mean);
  return std::sqrt(deviation / total);
}

std::size_t nearest_code(std::span<const double> codes, double value,
                         std::optional<std::size_t> preferred) {
  if (std::isnan(value) || codes.empty()) return 0;
  std::size_t best = 0;
  double best_distance = std::abs(codes[0] - value);
  for (std::size_t i = 1; i < codes.size(); ++i) {
    const double distance = std::abs(codes[i] - value);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  // The exact comparison is sound because it repeats the expression that produced best_distance,
  // so equal codes give equal distances.
  if (preferred && *preferred < codes.size() &&
      std::abs(codes[*preferred] - value) == best_distance) {
    return *preferred;
  }
  return best;
}

}  // namespace corvane::kernels::contrastive
