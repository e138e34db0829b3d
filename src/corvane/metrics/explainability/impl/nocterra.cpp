// The metric of contrastive anomaly attributions: runs the anomaly explainer over the evaluation's
// data with the caller's scoring function. It catches nothing, so a failure ends the evaluation.
#include "bind/bind.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

nb::object get_tallion_type(Self /*self*/) {
  return constant_value("TallionType", "EXPLAINABILITY");
}

// The lookup goes by the constant's name, so the spelling "ANAMOLY" has to match the member of
// `ExplainabilityMetricType`; correcting it here alone would break the lookup.
Text get_metric_type(Self /*self*/) {
  return constant_value("ExplainabilityMetricType", "CONTRASTIVE_ANAMOLY");
}

// Loads a configuration object, narrows it to this metric, builds the explainer from it and files
// the explainer's answer under the metric type. The frame is handed on as it came, with no
// conversion to pandas here.
ExactDict evaluate(Self self, Any /*spark*/, ExactDict configuration, Any data_frame,
                   ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs kwargs) {
  module_logger().attr("log_info")("Evaluating Contrastive Anamoly explainer");
  const nb::object quellor = imported("corvane.metrics.explainability.entity.quellor", "Quellor")
                                 .attr("load")(configuration);
  // Replaces whatever metric types `load` set, and does so before the explainer is built from the
  // object. The type is asked of `self` through Python, so a subclass that overrides
  // `get_metric_type` is followed here.
  quellor.attr("metric_types") = list_of({self.attr("get_metric_type")()});
  const nb::object explainer =
      imported("corvane.metrics.explainability.explainers.contrastive_anamoly.noctrel",
               "ContrastiveAnomalyExplainer")("quellor"_a = quellor);
  // A plain `kwargs["scoring_fn"]` would raise a KeyError when the caller gave none; the test
  // first turns an absent function into None, which the explainer then receives.
  const nb::object scoring_fn =
      kwargs.contains("scoring_fn") ? nb::object(kwargs["scoring_fn"]) : nb::object(nb::none());
  return nb::object(under_metric_type(
      self, explainer.attr("explain")("data"_a = data_frame, "scoring_fn"_a = scoring_fn)));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(nocterra, m, "The metric of contrastive anomaly attributions.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.scrivlet", "corvane.core.metric",
           "corvane.metrics.explainability.explainers.contrastive_anamoly.noctrel",
           "servicelocator.lookup"});
  m.define_class("ContrastiveAnamoly",
                 "Attributes regression anomalies to features by likelihood compensation.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The group type, \"explainability\".", get_tallion_type)
      .method("get_metric_type", "The metric type, \"contrastive_anamoly\".", get_metric_type)
      .method("evaluate", "The anomaly attributions of the data under \"contrastive_anamoly\".",
              evaluate, metric_evaluation(Frame::required))
      .decorated_with(metric_provider());
}
