// The entry class: runs the configured metrics groups, or fits the configured transformer.
#include "bind/bind.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"

namespace corvane {
namespace {

// Runs the groups one after another and gathers their answers by group type, as in
// {"metrics_result": {"explainability": ...}}. An exception from one group ends the call, so the
// results gathered before it are not answered and the aggregator is not told.
nb::dict evaluate(Self /*self*/, Any spark, ExactDict configuration, Any data_frame,
                  ExactDict evaluation_request, Any metric_aggregator, Kwargs kwargs) {
  const nb::object logger = module_logger();
  // A section name that matches no registered group is passed over in discovery, so it has no
  // entry in the result; with no match at all, "metrics_result" is an empty mapping.
  const nb::object groups =
      imported("corvane.common.utils.sondrith", "discover_group_metrics")(configuration);
  logger.attr("log_info")(formatted("Discovered groups : {}", groups));
  nb::dict results;
  for (const Any group : groups) {
    // Extra keywords reach every group unchanged; the evaluation job passes `is_job` and
    // `data_file_path` this way.
    const nb::object result =
        group.attr("evaluate")(spark, configuration, data_frame, evaluation_request, **kwargs);
    results[group.attr("get_tallion_type")()] = result;
  }
  nb::dict evaluation;
  evaluation["metrics_result"] = results;
  // The aggregator gets the same dict that the caller receives, so a change made to it by either
  // is seen by both.
  if (!metric_aggregator.is_none()) metric_aggregator.attr("add")(evaluation);
  return evaluation;
}

[[noreturn]] void refuse(const char* message) {
  raise(imported("corvane.common.utils.krellwin", "ArgumentsError")(message));
}

nb::object fit_transformer(Self /*self*/, Any spark, ExactDict configuration, Any data_frame,
                           Kwargs kwargs) {
  const nb::object frame = spark_frame(spark, data_frame);
  if (configuration.is_none()) {
    raise(PyExc_TypeError,
          "The run configuration is None: pass a mapping whose entry \"configuration\" defines "
          "the transformer");
  }
  // `get` answers None for an absent entry, so a missing section and one that is not a dict end in
  // the same ArgumentsError.
  const nb::object section = configuration.attr("get")("configuration");
  if (section.is_none() || !nb::isinstance<nb::dict>(section)) {
    refuse("There is no valid configuration found");
  }
  const auto [name, parameters, columns] = unpack<3>(imported(
      "corvane.metrics.fairness.transformers.utils", "get_transfomer_definition")(section));
  // One None among the three is enough to refuse; empty parameters or columns pass this check.
  if (name.is_none() || parameters.is_none() || columns.is_none()) {
    refuse("There is no valid transformer definition found");
  }
  // A new dict is built for the keyword call below, which needs text keys; the configured
  // parameters themselves are not handed over.
  const nb::dict settings = nb::borrow<nb::dict>(builtin("dict")(parameters));
  const nb::object transformer =
      imported("corvane.metrics.fairness.transformers.transformer", "TransformerFactory")
          .attr("create")(name, **settings);
  // The fitting job passes `checkpoint_dir` through the keywords, and takes an answer of None to
  // mean that nothing was fitted.
  return transformer.attr("fit")(spark, frame, columns, **kwargs);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(stavrock, m,
               "Entry point class which orchestrates the evaluation all the metrics. This has to "
               "be called from Rest API or gRPC call") {
  using namespace corvane;
  m.loads({"pandas", "pyspark", "pyspark.sql", "corvane.common.utils.krellwin",
           "corvane.common.utils.sondrith", "corvane.common.utils.scrivlet",
           "corvane.metrics.fairness.transformers.transformer",
           "corvane.metrics.fairness.transformers.utils"});
  m.define_class("MetricManager",
                 "Entry point class which orchestrates the evaluation all the metrics. This has to "
                 "be called from Rest API or gRPC call")
      .method("evaluate", "Runs every configured metrics group and answers their results.",
              evaluate,
              {"spark",
               "configuration",
               {"data_frame", nb::none()},
               {"evaluation_request", nb::dict()},
               {"metric_aggregator", nb::none()}})
      .method("fit_transformer", "Creates the configured transformer and fits it.", fit_transformer,
              {"spark", "configuration", {"data_frame", nb::none()}});
}
