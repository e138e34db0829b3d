// A sample metric of the custom quality group, named for the area under the ROC curve.
#include "support/custom_quality/sample_metric.hpp"

CORVANE_MODULE(orrimond, m, "A sample custom quality metric that answers a fixed value.") {
  corvane::declare_sample_metric(m, {.class_name = "OrrimondEvaluator",
                                     .type = "orrimond",
                                     .logged_line = "Orrimond evaluated",
                                     .value = 0.96496});
}
