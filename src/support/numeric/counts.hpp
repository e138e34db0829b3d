// Counts that callers give as Python whole numbers, read without a cast that changes them.
#pragma once

#include <cstddef>
#include <limits>

#include "bind/bind.hpp"

namespace corvane {

/// A count as Python's `range` reads it, through `operator.index` (so NumPy's integers are counts
/// and texts or reals a `TypeError`): one below zero is 0, so that a loop over it runs no step,
/// and one beyond `most` is `most`. Casting the machine word instead would turn −1 into 2^64 − 1.
std::size_t clamped_count(Any value, std::size_t most = std::numeric_limits<std::size_t>::max());

/// A count that must be at least `least`: a smaller one is a `ValueError` that names it; one beyond
/// `most` (a machine word by default) is `most`.
std::size_t count_at_least(Any value, const char* name, std::size_t least,
                           std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace corvane
