// The number of rows that the SHAP job mode explains at a time.
#pragma once

#include "bind/bind.hpp"

namespace corvane::jobs {

/// `value` as an `int` when it is none or a positive whole number; anything else would lose rows or
/// cut a partition into endless empty chunks, so it is refused before any work starts: a value of
/// another kind with a `TypeError`, a whole number below 1 or beyond 64 bits with a `ValueError`.
nb::object checked_chunk_size(Any value);

}  // namespace corvane::jobs
