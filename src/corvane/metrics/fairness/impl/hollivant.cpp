// The fairness metrics group: runs the configured fairness metrics on one Spark frame.
//
// A pandas frame is turned into a Spark frame once, before any metric runs, so that every metric
// works on the same frame.
#include "bind/bind.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

// `evaluate` reads the logger back from the instance, so a subclass whose constructor skips this
// one has to set `logger` itself.
void init(Self self) { self.attr("logger") = module_logger(); }

nb::object get_tallion_type(Self /*self*/) { return constant_value("TallionType", "FAIRNESS"); }

// The list starts empty whatever the frame holds. `evaluate` hands this one list to the metrics in
// turn and then to the result, so an entry that a metric appends to it shows up under `sources`.
nb::list compute_sources(Any /*production_df*/) { return {}; }

// Writes into the dictionary it is given and answers that same object. "sources" shares the key
// space of the metric types, so a metric type of that name would be overwritten here.
nb::object transform_metric_results(Any metric_results, Any sources) {
  if (metric_results.is_none()) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  metric_results["sources"] = sources;
  return nb::borrow(metric_results);
}

nb::object evaluate(Self self, Any spark, ExactDict configuration, Any data_frame,
                    ExactDict evaluation_request, Kwargs kwargs) {
  const nb::object logger = self.attr("logger");
  const nb::list sources = compute_sources(data_frame);
  nb::object frame = nb::borrow(data_frame);
  if (is_instance(frame, imported("pandas", "DataFrame"))) {
    logger.attr("log_info")("DataFrame is pandas dataframe, convert it to spark dataframe.");
    frame = spark_frame(spark, frame);
  }
  // The group type is asked through the Python attribute, so a subclass that overrides
  // `get_tallion_type` changes which metrics are discovered.
  const nb::object metrics = imported("corvane.common.utils.sondrith", "discover_metrics")(
      configuration, self.attr("get_tallion_type")());
  nb::dict metric_results;
  logger.attr("log_info")(formatted(
      "Fairness Metric - Evaluating individual fairness metrics. Evaluators {}", metrics));
  for (const Any metric : metrics) {
    logger.attr("log_info")(
        formatted("Evaluating Fairness Metric '{}'", metric.attr("get_metric_type")()));
    const nb::object result = metric.attr("compute_metrics")(spark, configuration, frame,
                                                             evaluation_request, sources, **kwargs);
    // A metric with an empty result leaves no key at all. Otherwise its result has to hold its own
    // type as a key: {"SPD": v} from the metric of type "SPD" is stored as "SPD": v, and any
    // further keys are dropped.
    if (nb::len(result) > 0) {
      const nb::object value = result[metric.attr("get_metric_type")()];
      metric_results[metric.attr("get_metric_type")()] = value;
    }
  }
  return transform_metric_results(metric_results, sources);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(hollivant, m, "The fairness metrics group.") {
  using namespace corvane;
  m.loads({"pandas", "pyspark.sql", "corvane.common.utils.scrivlet",
           "corvane.common.utils.constants", "corvane.core.tallion",
           "corvane.common.utils.sondrith", "servicelocator.lookup"});
  m.define_class("FairnessMetricsEvaluator", "Runs the configured fairness metrics.",
                 {imported("corvane.core.tallion", "Tallion")})
      .method("__init__", "A new group with its logger.", init)
      .method("get_tallion_type", "The fairness group type.", get_tallion_type)
      .method("evaluate",
              "Runs the configured fairness metrics and answers their values with the sources.",
              evaluate, group_evaluation(Frame::optional))
      .decorated_with(group_provider());
}
