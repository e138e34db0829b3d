// The drift metrics group: runs its metrics and merges their results under "metrics".
//
// The group is not registered, so discovery never answers it: callers create it and call
// `evaluate` themselves. The frame reaches the metrics as it came, Spark or pandas.
#include "bind/bind.hpp"
#include "support/logging.hpp"

namespace corvane {
namespace {

void init(Self self) {
  self.attr("logger") = module_logger();
  self.attr("logger").attr("log_info")("Drift Tallion - Initializing");
}

std::string get_tallion_type(Self /*self*/) { return "drift"; }

nb::list compute_sources(Any /*production_df*/) { return {}; }

nb::dict transform_metric_results(Self self, Any metric_results, Any sources) {
  nb::dict group;
  group["metrics"] = metric_results;
  group["sources"] = sources;
  nb::dict result;
  result[self.attr("get_tallion_type")()] = group;
  return result;
}

nb::dict evaluate(Self self, Any spark, ExactDict configuration, Any data_frame,
                  ExactDict evaluation_request, Kwargs kwargs) {
  const nb::list sources = compute_sources(data_frame);
  const nb::object metrics = imported("corvane.common.utils.sondrith", "discover_metrics")(
      configuration, self.attr("get_tallion_type")());
  nb::dict merged;
  self.attr("logger").attr("log_info")("Drift Metric - Evaluating individual drift metrics");
  for (const Any metric : metrics) {
    merged.attr("update")(metric.attr("compute_metrics")(spark, configuration, data_frame,
                                                         evaluation_request, sources, **kwargs));
  }
  return transform_metric_results(self, merged, sources);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(vellowin, m, "The drift metrics group.") {
  using namespace corvane;
  m.loads({"pandas", "pyspark.sql", "corvane.core.tallion", "corvane.common.utils.sondrith",
           "corvane.common.utils.scrivlet"});
  m.define_class("DriftEvaluator", "Runs the drift metrics and merges their results.",
                 {imported("corvane.core.tallion", "Tallion")})
      .method("__init__", "A new group; logs that it starts.", init)
      .method("get_tallion_type", "The group type, \"drift\".", get_tallion_type)
      .method("evaluate", "Runs the configured drift metrics and answers their merged results.",
              evaluate,
              {"spark",
               "configuration",
               {"data_frame", nb::none()},
               {"evaluation_request", nb::dict()}});
}
