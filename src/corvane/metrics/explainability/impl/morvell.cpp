// The metric of LIME explanations: explains a data frame with the first LIME explainer that
// suits the configured input. It is not registered, so only callers who create it run it.
#include "bind/bind.hpp"
#include "support/frames.hpp"
#include "support/lime/explainer.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

Text get_tallion_type(Self /*self*/) { return constant_value("TallionType", "EXPLAINABILITY"); }

Text get_metric_type(Self /*self*/) { return constant_value("ExplainabilityMetricType", "LIME"); }

/// The explanation configuration of the model section. Besides what identifies the model and its
/// statistics, the explainers need the prediction, probability and meta columns and their
/// parameter blocks.
nb::object explanation_configuration(Any section) {
  const nb::object explainability = section["explainability"];
  const auto read = [&](const char* key) { return section.attr("get")(key); };
  return imported("corvane.metrics.explainability.entity.quellor", "Quellor")(
      "input_data_type"_a = read("input_data_type"), "problem_type"_a = read("problem_type"),
      "features"_a = read("feature_columns"),
      "categorical_features"_a = read("categorical_columns"),
      "training_stats"_a = explainability["training_statistics"],
      "metric_types"_a = list_of({get_metric_type(nb::none())}),
      "prediction_column"_a = read("prediction"), "probability_column"_a = read("probability"),
      "meta_fields"_a = read("meta_fields"),
      "parameters"_a = explainability.attr("get")("metrics_configuration"));
}

nb::object get_explainer(Any config) {
  const char* package = "corvane.metrics.explainability.explainers.lime.";
  std::vector<nb::object> explainers;
  for (const auto& [module, name] :
       {std::pair{"corbinet", "Corbinet"}, std::pair{"purlow", "Purlow"},
        std::pair{"pexora", "Pexora"}}) {
    explainers.push_back(imported((std::string(package) + module).c_str(), name)(config));
  }
  for (const nb::object& explainer : explainers) {
    if (truthy(explainer.attr("is_supported")())) return explainer;
  }
  return nb::none();
}

/// The rows in memory. Binary cells come back as bytes, the form of an image payload, and Arrow's
/// views of texts and bytes as its large ones, which pandas reads as it reads every Arrow text.
nb::object rows_in_memory(Any data_frame) {
  nb::object frame;
  if (is_instance(data_frame, imported("pandas", "DataFrame"))) {
    frame = data_frame.attr("copy")();
  } else if (has_attribute(data_frame, "toPandas")) {
    frame = collected(data_frame);
  } else {
    raise(PyExc_TypeError, "The data to explain must be a Spark or pandas data frame, not {}",
          kind_name(data_frame));
  }
  frame = without_arrow_views(frame);
  const nb::object to_bytes = callback(
      "to_bytes",
      [](Any cell) -> nb::object {
        return nb::isinstance<nb::bytearray>(cell) ? builtin("bytes")(cell) : nb::borrow(cell);
      },
      {"cell"});
  for (const nb::object& column : elements(frame.attr("columns"))) {
    if (equals(frame[column].attr("dtype").attr("kind"), nb::str("O"))) {
      frame = lime::with_column(frame, column, frame[column].attr("map")(to_bytes));
    }
  }
  return frame;
}

ExactDict evaluate(Self /*self*/, Any /*spark*/, ExactDict configuration, Any data_frame,
                   ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs kwargs) {
  module_logger().attr("log_info")("Evaluating lime");
  nb::object section = configuration.attr("get")("configuration");
  if (!truthy(section)) section = nb::dict();
  const nb::object config = explanation_configuration(section);
  const nb::object explainer = get_explainer(config);
  if (explainer.is_none()) {
    raise(PyExc_ValueError, "No LIME explainer supports the input data type {!r}",
          config.attr("input_data_type"));
  }
  if (data_frame.is_none()) raise(PyExc_ValueError, "LIME needs a data frame to explain");
  nb::object response = explainer.attr("explain")(
      "data"_a = rows_in_memory(data_frame), "scoring_fn"_a = kwargs.attr("get")("scoring_fn"));
  if (nb::isinstance<nb::list>(response)) return dict_of({{"explanations", response}});
  return response;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(morvell, m, "The metric of LIME explanations.") {
  using namespace corvane;
  m.loads({"pandas", "corvane.core.metric", "corvane.common.utils.scrivlet",
           "corvane.common.utils.constants", "corvane.metrics.explainability.entity.quellor",
           "corvane.metrics.explainability.explainers.lime.corbinet",
           "corvane.metrics.explainability.explainers.lime.purlow",
           "corvane.metrics.explainability.explainers.lime.pexora"});
  m.define_class("Morvell", "Explains a data frame with the LIME explainer that suits its input.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The group type, \"explainability\".", get_tallion_type)
      .method("get_metric_type", "The metric type, \"lime\".", get_metric_type)
      .method("evaluate",
              "The LIME explanations of the data frame's rows, as {\"explanations\": [...]}.",
              evaluate, metric_evaluation(Frame::required));
}
