// The metric of prototype explanations: runs the prototype explainer over the evaluation's data.
//
// A failure of the explanation does not end the evaluation: it is answered as an error message
// under the metric type, and the other metrics go on.
#include "bind/bind.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

nb::object get_tallion_type(Self /*self*/) {
  return constant_value("TallionType", "EXPLAINABILITY");
}

Text get_metric_type(Self /*self*/) {
  return constant_value("ExplainabilityMetricType", "PROTODASH");
}

// Answers the `value` of the enumeration's member, not the member itself, since the method
// promises text.
Text get_explanation_type(Self /*self*/) {
  return nb::object(imported("corvane.metrics.explainability.entity.constants", "ExplanationType")
                        .attr("LOCAL")
                        .attr("value"));
}

// Does the work that `evaluate` guards: loading, building the explainer and explaining. It catches
// nothing itself, so that a failure at any of these steps reaches the handler there.
nb::object explanation(Self self, Any configuration, Any data_frame, const Kwargs& kwargs) {
  const nb::object quellor = imported("corvane.metrics.explainability.entity.quellor", "Quellor")
                                 .attr("load")(configuration);
  // The training data comes from the caller's keyword arguments, not from the configuration;
  // absent, it is None. Both this and the metric types must be set before `Dramsel` is given the
  // object.
  quellor.attr("training_data") = kwargs.contains("training_data")
                                      ? nb::object(kwargs["training_data"])
                                      : nb::object(nb::none());
  quellor.attr("metric_types") = list_of({self.attr("get_metric_type")()});
  const nb::object explainer =
      imported("corvane.metrics.explainability.explainers.protodash.dramsel",
               "Dramsel")("quellor"_a = quellor);
  return explainer.attr("explain")(data_frame);
}

// Only `explanation` runs under the guard. Filing the answer under the metric type comes after it,
// so an error raised there still leaves this method.
ExactDict evaluate(Self self, Any /*spark*/, ExactDict configuration, Any data_frame,
                   ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs kwargs) {
  const nb::object logger = module_logger();
  logger.attr("log_info")("Evaluating protodash explainer");
  const nb::object response = try_except(
      [&]() -> nb::object { return explanation(self, configuration, data_frame, kwargs); },
      [&](Any error) -> nb::object {
        // The answer and the warning carry only the error's text; the traceback is printed here
        // because it is kept nowhere else.
        print_traceback();
        // An error reading "no rows" gives "Unable to run protodash explainer.Reason:no rows", and
        // the entry becomes {"error_msg": that text}.
        const nb::str message = formatted("Unable to run protodash explainer.Reason:{}", error);
        logger.attr("log_warning")(message);
        nb::dict entry;
        entry["error_msg"] = message;
        return entry;
      });
  // Success and failure take the same way out, so a caller finds an entry under the metric type in
  // both cases and has to look for "error_msg" inside it to notice a failed run.
  return nb::object(under_metric_type(self, response));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(ravensk, m, "The metric of prototype explanations.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.scrivlet", "corvane.core.metric",
           "corvane.metrics.explainability.explainers.protodash.dramsel", "servicelocator.lookup"});
  m.attribute("logger", module_logger());
  m.define_class("Ravensk", "Explains the transactions by prototypes of the training data.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The group type, \"explainability\".", get_tallion_type)
      .method("get_metric_type", "The metric type, \"protodash\".", get_metric_type)
      .method("get_explanation_type", "Explanations of single transactions, \"local\".",
              get_explanation_type)
      .method("evaluate",
              "The prototype explanations of the data, or an error message, under \"protodash\".",
              evaluate, metric_evaluation(Frame::required))
      .decorated_with(metric_provider());
}
