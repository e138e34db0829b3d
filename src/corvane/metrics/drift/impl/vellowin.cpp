// The drift metrics group: runs its metrics and merges their results under "metrics".
//
// The group is not registered, so discovery never answers it: callers create it and call
// `evaluate` themselves. The frame reaches the metrics as it came, Spark or pandas.
#include "support/groups/plain_group.hpp"

CORVANE_MODULE(vellowin, m, "The drift metrics group.") {
  using corvane::PlainGroup;
  corvane::declare_plain_group(
      m, {.class_name = "DriftEvaluator",
          .doc = "Runs the drift metrics and merges their results.",
          .type = "drift",
          .initializing_line = "Drift Tallion - Initializing",
          .evaluating_line = "Drift Metric - Evaluating individual drift metrics",
          .combine = PlainGroup::Combine::whole_answer});
}
