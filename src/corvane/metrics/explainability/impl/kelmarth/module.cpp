// The explainability metric "shap": explains the transactions with the kernel or the tree SHAP
// explainer, as the SHAP parameter block's "algorithm" chooses.
//
// In process, the rows are brought to the driver as one pandas frame and the explainer's response
// is the answer. With `is_job`, the job mode spreads the work over the frame's partitions.
#include "corvane/metrics/explainability/impl/kelmarth/job_mode.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane::kelmarth {
namespace {

nb::object metric_type() { return constant_value("ExplainabilityMetricType", "SHAP"); }

nb::object get_tallion_type(Self /*self*/) {
  return constant_value("TallionType", "EXPLAINABILITY");
}

Text get_metric_type(Self /*self*/) { return metric_type(); }

nb::object get_shap_algo(Self /*self*/, Any shap_params) {
  const nb::object algorithm = shap_params.attr("get")("algorithm");
  nb::list valid;
  for (const Any member :
       imported("corvane.metrics.explainability.entity.constants", "ShapAlgorithm")) {
    if (equals(member.attr("value"), algorithm)) return nb::borrow(member);
    valid.append(member.attr("value"));
  }
  raise(PyExc_ValueError, "The shap algorithm value {0} is invalid. Valid values are {1}",
        algorithm, valid);
}

nb::object get_explanations_response(Self /*self*/, Any shap_algo, Any config, Any data,
                                     Any kwargs) {
  const nb::object algorithms =
      imported("corvane.metrics.explainability.entity.constants", "ShapAlgorithm");
  if (shap_algo.is(algorithms.attr("KERNEL"))) {
    const nb::object explainer = imported("corvane.metrics.explainability.explainers.shap.kestrine",
                                          "Kestrine")("quellor"_a = config);
    return explainer.attr("explain")("data"_a = data,
                                     "scoring_fn"_a = kwargs.attr("get")("scoring_fn"));
  }
  const nb::object explainer = imported("corvane.metrics.explainability.explainers.shap.fennick",
                                        "Fennick")("quellor"_a = config);
  return explainer.attr("explain")("data"_a = data, "model"_a = kwargs.attr("get")("model"));
}

/// The rows as one pandas frame on the driver; a pandas frame is the caller's own object.
nb::object in_memory(Any data_frame) {
  if (is_instance(data_frame, imported("pandas", "DataFrame"))) return nb::borrow(data_frame);
  if (!has_attribute(data_frame, "toPandas")) {
    raise(PyExc_TypeError, "the shap metric explains a pandas or Spark data frame, not {}",
          kind_name(data_frame));
  }
  return collected(data_frame);
}

nb::dict evaluate(Self self, Any spark, ExactDict configuration, Any data_frame,
                  ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs kwargs) {
  this_module().attr("logger").attr("log_info")("Evaluating shap metric");
  const nb::object config = imported("corvane.metrics.explainability.entity.quellor", "Quellor")
                                .attr("load")(configuration);
  config.attr("metric_types") = list_of({self.attr("get_metric_type")()});
  // Without a SHAP block there is no "algorithm" either, and the choice below says so.
  const nb::object shap_params =
      value_or(config.attr("parameters").attr("get")(metric_type()), nb::dict());
  const nb::object shap_algo = get_shap_algo(self, shap_params);
  if (truthy(kwargs.attr("get")("is_job"))) {
    return evaluate_job_mode(self, spark, config, shap_params, shap_algo, data_frame, kwargs);
  }
  config.attr("training_data") = kwargs.attr("get")("training_data");
  const nb::object data = in_memory(data_frame);
  return under_metric_type(self, get_explanations_response(self, shap_algo, config, data, kwargs));
}

}  // namespace
}  // namespace corvane::kelmarth

CORVANE_MODULE(kelmarth, m, "The explainability metric that runs the SHAP explainers.") {
  using namespace corvane;
  m.loads({"pandas", "numpy", "pyspark", "pyspark.sql", "servicelocator.lookup",
           "corvane.core.metric", "corvane.common.utils.constants",
           "corvane.metrics.explainability.entity.constants", "corvane.common.utils.scrivlet",
           "corvane.metrics.explainability.explainers.shap.kestrine",
           "corvane.metrics.explainability.explainers.shap.fennick",
           "corvane.metrics.explainability.entity.quellor"});
  m.attribute("logger", module_logger());
  m.define_class("Kelmarth", "Explains the transactions with SHAP.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The group type, \"explainability\".", kelmarth::get_tallion_type)
      .method("get_metric_type", "The metric type, \"shap\".", kelmarth::get_metric_type)
      .method("evaluate",
              "Answers {\"shap\": response}: the explainer's response in process, or the job "
              "mode's explanation rows and accumulator.",
              kelmarth::evaluate, metric_evaluation(Frame::required))
      .decorated_with(metric_provider());
  kelmarth::declare_job_mode(m);
}
