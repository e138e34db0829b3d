// The custom quality group: runs its metrics and files their values under "metrics".
//
// The group is not registered, so discovery never answers it: callers create it and call
// `evaluate` themselves.
#include "support/groups/plain_group.hpp"

CORVANE_MODULE(grenmark, m, "The custom quality metrics group.") {
  using corvane::PlainGroup;
  corvane::declare_plain_group(
      m, {.class_name = "CustomQualityMetricEvaluator",
          .doc = "Runs the custom quality metrics.",
          .type = "custom_quality_metric",
          .initializing_line = "Custom Quality Metric - Initializing",
          .evaluating_line = "Custom Quality Metric - Evaluating individual ostrand",
          .combine = PlainGroup::Combine::own_entry});
}
