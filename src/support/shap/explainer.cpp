#include "support/shap/explainer.hpp"

namespace corvane::shap {

nb::object parameter_block(Any config) {
  const nb::object type = imported(kConstants, "ExplainabilityMetricType").attr("SHAP");
  const nb::object block = config.attr("parameters").attr("get")(type.attr("value"));
  return truthy(block) ? block : nb::dict();
}

nb::object entry(Any block, const char* key) { return block.attr("get")(key); }

nb::object aggregation_members(Self /*self*/, Any value) {
  const nb::object methods = imported(kEntityConstants, "ShapAggregationMethod");
  if (!truthy(value)) return list_of({nb::object(methods.attr("MEAN_ABS"))});
  nb::list valid;
  for (const Any method : methods) valid.append(method.attr("value"));
  nb::list members;
  for (const Any method : value) {
    if (!contains(valid, method)) {
      raise(PyExc_ValueError, "The metric types {0} are invalid. Valid types are {1}", value,
            valid);
    }
    members.append(methods(method));
  }
  return members;
}

bool is_supported(Self self) {
  const nb::object config = self.attr("config");
  const nb::object structured = imported(kConstants, "InputDataType").attr("STRUCTURED");
  if (!config.attr("input_data_type").is(structured)) return false;
  return contains(config.attr("metric_types"),
                  imported(kConstants, "ExplainabilityMetricType").attr("SHAP"));
}

nb::object get_data_to_accumulate(Self /*self*/, Any response) {
  return response.attr("get")("global_explanation");
}

void seed_numpy() { imported("numpy.random", "seed")(13); }

nb::object response(Self self, Any rows, Any shap_values, Any base_values) {
  const nb::object builder = imported(kBuilder, "Ombrith")(
      "data_rows"_a = rows, "shap_values"_a = shap_values, "base_values"_a = base_values,
      "config"_a = self.attr("config"), "algorithm"_a = self.attr("algorithm"),
      "aggregation_methods"_a = self.attr("aggregation_methods"),
      "class_names"_a = self.attr("class_names"));
  return builder.attr("get_response")();
}

void load_dependencies(Module& m) {
  m.loads({"shap", "pandas", "numpy", "logging", kConstants, kEntityConstants, kBase,
           "corvane.metrics.explainability.entity.quellor", kBuilder});
  imported("logging", "getLogger")("shap").attr("setLevel")(imported("logging", "WARNING"));
}

}  // namespace corvane::shap
