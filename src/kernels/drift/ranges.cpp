/*
 * Tests column values against lists of allowed ranges, flags the violating rows and counts them.
 * The public overloads check lengths first and then hand over to a loop suited to the column:
 * whole numbers, whole numbers with a missing mask, or reals where NaN means missing. Flags are
 * combined with OR, so several calls can share one flag array, while each returned count covers
 * its own call alone. The final tally over the flags therefore counts a row once, however many
 * calls marked it.
 */
#include "kernels/drift/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvane::kernels {
namespace {

// The walks below have no branch a row: a flag and the count take the test's outcome as a number,
// which keeps them as fast as a vectorised comparison whatever the share of violations.
/// A test's outcome as a number, which bitwise operators take without branching.
constexpr unsigned bit(bool outcome) { return static_cast<unsigned>(outcome); }

// Both ends of a range are included and one matching range is enough. With the ranges 1 to 3 and 7
// to 9, the value 8 gives 1 and the value 5 gives 0. An empty list gives 0, so every present value
// then counts as outside.
template <class T>
unsigned inside_whole(T value, std::span<const WholeRange<T>> ranges) {
  unsigned inside = 0;
  // The single & evaluates both comparisons, where && would bring back a branch.
  for (const WholeRange<T>& r : ranges) inside |= bit(r.first <= value) & bit(value <= r.last);
  return inside;
}

template <class T>
std::size_t mark_outside_whole(std::span<const T> values, std::span<const WholeRange<T>> ranges,
                               std::span<std::uint8_t> violating) {
  std::size_t count = 0;
  for (std::size_t row = 0; row < values.size(); ++row) {
    // The XOR inverts correctly because inside is exactly 0 or 1.
    const unsigned outside = inside_whole(values[row], ranges) ^ 1U;
    count += outside;
    // OR keeps a flag set by an earlier call; plain assignment would erase it.
    violating[row] |= static_cast<std::uint8_t>(outside);
  }
  return count;
}

// Differs from the loop above only in the mask: a missing row is neither counted nor flagged,
// whatever value its cell holds, and a flag it already carries stays.
template <class T>
std::size_t mark_outside_present(std::span<const T> values, std::span<const WholeRange<T>> ranges,
                                 std::span<const bool> missing, std::span<std::uint8_t> violating) {
  std::size_t count = 0;
  for (std::size_t row = 0; row < values.size(); ++row) {
    const unsigned outside = (inside_whole(values[row], ranges) ^ 1U) & bit(!missing[row]);
    count += outside;
    violating[row] |= static_cast<std::uint8_t>(outside);
  }
  return count;
}

template <class T>
std::size_t mark_outside_real(std::span<const T> values, std::span<const Range> ranges,
                              std::span<std::uint8_t> violating) {
  std::size_t count = 0;
  for (std::size_t row = 0; row < values.size(); ++row) {
    // Widening a float is exact, so the comparison sees its stored value: 0.1F is tested as about
    // 0.1000000015, not as 0.1.
    const double value = values[row];
    unsigned inside = 0;
    for (const Range& r : ranges) inside |= bit(r.low <= value) & bit(value <= r.high);
    // NaN lies in no range, and is missing rather than outside.
    const unsigned outside = (inside ^ 1U) & bit(!std::isnan(value));
    count += outside;
    violating[row] |= static_cast<std::uint8_t>(outside);
  }
  return count;
}

// The loops index the flags by the column's row number without a bounds check, so unequal lengths
// must be stopped here.
void require_rows(std::size_t values, std::size_t flags) {
  if (values != flags) throw std::length_error("a column and its row flags differ in length");
}

}  // namespace

// NaN fails both comparisons and gives false here, although the marking loop for reals does not
// count NaN as outside.
bool within(double value, std::span<const Range> ranges) {
  return std::ranges::any_of(ranges,
                             [value](const Range& r) { return r.low <= value && value <= r.high; });
}

bool within(std::int64_t value, std::span<const WholeRange<std::int64_t>> ranges) {
  return inside_whole(value, ranges) != 0;
}

template <class T>
std::size_t mark_outside(std::span<const T> values, std::span<const Range> ranges,
                         std::span<std::uint8_t> violating) {
  require_rows(values.size(), violating.size());
  return mark_outside_real(values, ranges, violating);
}

// The mask holds one entry for each row, or none at all when no value is missing.
template <class T>
std::size_t mark_outside(std::span<const T> values, std::span<const WholeRange<T>> ranges,
                         std::span<const bool> missing, std::span<std::uint8_t> violating) {
  require_rows(values.size(), violating.size());
  // Handled before the mask's length check, which would reject an empty mask for any column that
  // has rows.
  if (missing.empty()) return mark_outside_whole(values, ranges, violating);
  require_rows(missing.size(), violating.size());
  return mark_outside_present(values, ranges, missing, violating);
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A new column type needs its own line.
template std::size_t mark_outside(std::span<const double>, std::span<const Range>,
                                  std::span<std::uint8_t>);
template std::size_t mark_outside(std::span<const float>, std::span<const Range>,
                                  std::span<std::uint8_t>);
template std::size_t mark_outside(std::span<const std::int64_t>,
                                  std::span<const WholeRange<std::int64_t>>, std::span<const bool>,
                                  std::span<std::uint8_t>);
template std::size_t mark_outside(std::span<const std::int32_t>,
                                  std::span<const WholeRange<std::int32_t>>, std::span<const bool>,
                                  std::span<std::uint8_t>);
template std::size_t mark_outside(std::span<const std::uint64_t>,
                                  std::span<const WholeRange<std::uint64_t>>, std::span<const bool>,
                                  std::span<std::uint8_t>);

// For columns whose test was already decided row by row; false marks a violation, and the flags
// accumulate as in the range loops.
std::size_t mark_disallowed(std::span<const bool> allowed, std::span<std::uint8_t> violating) {
  require_rows(allowed.size(), violating.size());
  std::size_t count = 0;
  for (std::size_t row = 0; row < allowed.size(); ++row) {
    const unsigned disallowed = bit(!allowed[row]);
    count += disallowed;
    violating[row] |= static_cast<std::uint8_t>(disallowed);
  }
  return count;
}

// If one call flags rows 0 and 1 and another flags rows 1 and 2, their counts add up to 4, but
// this returns 3.
std::size_t count_flagged(std::span<const std::uint8_t> violating) {
  return static_cast<std::size_t>(
      std::ranges::count_if(violating, [](std::uint8_t flag) { return flag != 0; }));
}

}  // namespace corvane::kernels
