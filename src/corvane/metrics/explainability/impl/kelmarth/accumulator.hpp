// The accumulator parameter of the SHAP job mode, which merges the global importances that the
// explained chunks deliver into the global explanation of all their rows.
//
// A mean (of absolute or of squared values) is weighted by the rows behind each operand, a maximum
// is taken element by element; an empty list is neutral, so every copy of the accumulator starts
// from the initial value and the merge does not depend on the order of the chunks.
#pragma once

#include "bind/bind.hpp"

namespace corvane::kelmarth {

/// Declares `KelmarthAccumulator`, Spark's `AccumulatorParam` for the job mode's global
/// explanation.
void declare_accumulator(Module& m);

}  // namespace corvane::kelmarth
