// A sample metric of the custom quality group, named for accuracy.
#include "support/custom_quality/sample_metric.hpp"

CORVANE_MODULE(skelding, m, "A sample custom quality metric that answers a fixed value.") {
  corvane::declare_sample_metric(m, {.class_name = "SkeldingEvaluator",
                                     .type = "skelding",
                                     .logged_line = "Skelding evaluated",
                                     .value = 0.95386});
}
