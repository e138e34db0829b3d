// Real codes for categories, and the way back from a real number to the nearest category.
//
// A category's code is its distance in training frequency from the most frequent category, scaled
// so that the most frequent category has code 0 and a category seen once has code 1. The searches
// move every feature as a real number; a categorical feature is read back as the category whose
// code lies nearest. Categories of equal counts share a code, so a tie is settled for the category
// that the explained row holds, and otherwise for the first in the counts' order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace corvane::kernels::contrastive {

/// |count − max| / (max − 1) for each count, in order. No counts is an `invalid_argument`, a
/// largest count of 1 a `domain_error`.
std::vector<double> category_codes(std::span<const double> counts);

/// The square root of the count-weighted mean absolute deviation of the codes from their
/// count-weighted mean. Counts that add up to 0 are a `domain_error`.
double code_spread(std::span<const double> counts, std::span<const double> codes);

/// The index of the code nearest to `value`: on a tie `preferred` when it is among the nearest,
/// else the first. A NaN value gives index 0.
std::size_t nearest_code(std::span<const double> codes, double value,
                         std::optional<std::size_t> preferred = std::nullopt);

}  // namespace corvane::kernels::contrastive
