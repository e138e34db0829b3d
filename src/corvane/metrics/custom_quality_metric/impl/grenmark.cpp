// The custom quality group: runs its metrics and files their values under "metrics".
//
// The group is not registered, so discovery never answers it: callers create it and call
// `evaluate` themselves.
#include "bind/bind.hpp"
#include "support/logging.hpp"

namespace corvane {
namespace {

void init(Self self) {
  self.attr("logger") = module_logger();
  self.attr("logger").attr("log_info")("Custom Quality Metric - Initializing");
}

std::string get_tallion_type(Self /*self*/) { return "custom_quality_metric"; }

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
  nb::dict values;
  self.attr("logger").attr("log_info")("Custom Quality Metric - Evaluating individual ostrand");
  for (const Any metric : metrics) {
    const nb::object result = metric.attr("compute_metrics")(spark, configuration, data_frame,
                                                             evaluation_request, sources, **kwargs);
    const nb::object value = result[metric.attr("get_metric_type")()];
    values[metric.attr("get_metric_type")()] = value;
  }
  return transform_metric_results(self, values, sources);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(grenmark, m, "The custom quality metrics group.") {
  using namespace corvane;
  m.loads({"pandas", "pyspark.sql", "corvane.core.tallion", "corvane.common.utils.sondrith",
           "corvane.common.utils.scrivlet"});
  m.define_class("CustomQualityMetricEvaluator", "Runs the custom quality metrics.",
                 {imported("corvane.core.tallion", "Tallion")})
      .method("__init__", "A new group; logs that it starts.", init)
      .method("get_tallion_type", "The group type, \"custom_quality_metric\".", get_tallion_type)
      .method("evaluate", "Runs the configured custom quality metrics and answers their values.",
              evaluate,
              {"spark",
               "configuration",
               {"data_frame", nb::none()},
               {"evaluation_request", nb::dict()}});
}
