// Counts that callers give as Python whole numbers, read without a cast that changes them.
#pragma once

#include <cstddef>

#include "bind/bind.hpp"

namespace corvane {

/// The largest count read: the largest size that Python and NumPy take for a sequence, an array
/// or a shape. A count beyond it bounds a loop that no run reaches either, and one that sizes an
/// array gets NumPy's own refusal of a size too large, as any larger one would; a machine word of
/// 2^64 − 1 instead would come back to Python as a size that overflows.
constexpr auto kMostCount = static_cast<std::size_t>(PY_SSIZE_T_MAX);

/// A count as Python's `range` reads it, through `operator.index` (so NumPy's integers and `True`
/// are counts, and texts, reals or NumPy's truth values a `TypeError` that names `name`): one below
/// zero is 0, so that a loop over it runs no step, and one beyond `most` is `most`. Casting the
/// machine word instead would turn −1 into 2^64 − 1.
std::size_t clamped_count(Any value, const char* name, std::size_t most = kMostCount);

/// A count that must be at least `least`: a smaller one is a `ValueError` that names it, and one
/// of another kind a `TypeError` that names it; one beyond `most` is `most`.
std::size_t count_at_least(Any value, const char* name, std::size_t least,
                           std::size_t most = kMostCount);

/// The most values of a size: an array of that many doubles is the largest that NumPy can shape.
constexpr std::size_t kMostSize = kMostCount / sizeof(double);

/// A count that sizes an array, read as `count_at_least` reads one; one beyond `kMostSize` is a
/// `ValueError` that names it, since no array holds that many values.
std::size_t size_at_least(Any value, const char* name, std::size_t least);

}  // namespace corvane
