// Violation counts of data constraints over one column.
//
// A constraint holds a column to a set of inclusive ranges, or to a set of allowed values. A cell
// violates it when it is present and outside the set; a missing cell (NaN) violates nothing. Each
// check walks its column once, counts the violations and marks the violating rows in a flag per
// row that all checks share, so that rows violating several constraints are counted once.
//
// Whole numbers are compared with the bounds exactly: a bound becomes the nearest whole number
// inside the range once, before the walk, rather than every value becoming a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::kernels {

/// [low, high], both included. An open bound is an infinity.
struct Range {
  double low;
  double high;
};

/// Whether the number lies within one of the ranges.
bool within(double value, std::span<const Range> ranges);

/// Counts the present values outside all the ranges and sets their rows' flags.
template <class T>
std::size_t mark_outside(std::span<const T> values, std::span<const Range> ranges,
                         std::span<std::uint8_t> violating);

/// Counts the rows whose value is not allowed and sets their flags.
std::size_t mark_disallowed(std::span<const bool> allowed, std::span<std::uint8_t> violating);

/// The rows flagged by any check.
std::size_t count_flagged(std::span<const std::uint8_t> violating);

extern template std::size_t mark_outside(std::span<const double>, std::span<const Range>,
                                         std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const float>, std::span<const Range>,
                                         std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const std::int64_t>, std::span<const Range>,
                                         std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const std::int32_t>, std::span<const Range>,
                                         std::span<std::uint8_t>);

}  // namespace corvane::kernels
