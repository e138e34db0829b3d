// Violation counts of data constraints over one column.
//
// A constraint holds a column to a set of inclusive ranges, or to a set of allowed values. A cell
// violates it when it is present and outside the set; a missing cell (NaN, or flagged missing)
// violates nothing. Each check walks its column once, counts the violations and marks the
// violating rows in a flag per row that all checks share, so that rows violating several
// constraints are counted once.
//
// Comparisons are exact. The caller states the bounds in the column's own kind before the walk:
// for real values the low bound rounded up to a double and the high bound rounded down, which a
// double lies within exactly when it lies within the bounds themselves; for whole values the
// whole numbers of the column's type that the range holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::kernels {

/// [low, high], both included, each on the grid of doubles as said above. An open bound is an
/// infinity.
struct Range {
  double low;
  double high;
};

/// The whole numbers of T within a range, [first, last]; first > last when there are none.
template <class T>
struct WholeRange {
  T first;
  T last;
};

/// Whether the number lies within one of the ranges.
bool within(double value, std::span<const Range> ranges);
bool within(std::int64_t value, std::span<const WholeRange<std::int64_t>> ranges);

/// Counts the present values outside all the ranges and sets their rows' flags.
template <class T>
std::size_t mark_outside(std::span<const T> values, std::span<const Range> ranges,
                         std::span<std::uint8_t> violating);

/// The same for whole numbers; `missing`, empty or one flag a row, marks the rows without a value.
template <class T>
std::size_t mark_outside(std::span<const T> values, std::span<const WholeRange<T>> ranges,
                         std::span<const bool> missing, std::span<std::uint8_t> violating);

/// Counts the rows whose value is not allowed and sets their flags.
std::size_t mark_disallowed(std::span<const bool> allowed, std::span<std::uint8_t> violating);

/// The rows flagged by any check.
std::size_t count_flagged(std::span<const std::uint8_t> violating);

extern template std::size_t mark_outside(std::span<const double>, std::span<const Range>,
                                         std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const float>, std::span<const Range>,
                                         std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const std::int64_t>,
                                         std::span<const WholeRange<std::int64_t>>,
                                         std::span<const bool>, std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const std::int32_t>,
                                         std::span<const WholeRange<std::int32_t>>,
                                         std::span<const bool>, std::span<std::uint8_t>);
extern template std::size_t mark_outside(std::span<const std::uint64_t>,
                                         std::span<const WholeRange<std::uint64_t>>,
                                         std::span<const bool>, std::span<std::uint8_t>);

}  // namespace corvane::kernels
