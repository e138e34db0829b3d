// Settling the explanations of a job-mode evaluation before the result is written.
//
// In job mode the SHAP metric answers a data frame of explanation rows that Spark has not yet
// computed, and an accumulator that fills while it computes them. Neither can go into the JSON
// output, so the rows are stored in the explain table, when the tables name one, and the SHAP
// entry keeps what JSON holds: the merged global explanation and a sample of the stored rows. In
// the sample, feature values that Spark's JSON output would not keep as they are (texts beside
// numbers, say) are each explanation's JSON text of them.
#pragma once

#include "bind/bind.hpp"

namespace corvane::trevask {

/// Stores every explanation frame of the explainability result when the run configuration names
/// an explain table, else computes the SHAP rows only to fill the accumulator; then replaces the
/// explainability result in `metrics_result` by its SHAP entry alone, reduced as said above.
/// `job` is the running `Trevask`; nothing is caught.
void store_update_explanations(Self job, Any metrics_result, Any configuration);

}  // namespace corvane::trevask
