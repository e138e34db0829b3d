// Smoothed empirical differential fairness: one value a list of protected attributes, over the
// groups that the combinations of their values form.
//
// The value stored is e to the minus epsilon, so that 1 means no difference between the groups
// and smaller values larger ones. A failure of the fairness function costs only its own list,
// which reads NaN; every other failure ends the evaluation.
#include "bind/bind.hpp"
#include "support/fairness/metric.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

nb::object get_tallion_type(Self /*self*/) { return constant_value("TallionType", "FAIRNESS"); }

Text get_metric_type(Self /*self*/) { return constant_value("FairnessMetricType", "SED"); }

nb::object get_features_to_evaluate(Self self, Any metrics_to_evaluate) {
  if (metrics_to_evaluate.is_none() || nb::len(metrics_to_evaluate) == 0) return nb::list();
  const nb::object parameters = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
  if (contains(parameters, "features")) return parameters.attr("get")("features");
  return nb::list();
}

/// The attribute names of every feature list must be configured protected attributes and columns
/// of the frame. The configured names, then the label, are the columns that must hold no null.
std::optional<std::string> configuration_fault(Self metric, const fairness::Settings& settings,
                                               Any df, nb::list& attributes) {
  if (auto fault = fairness::settings_fault(settings, df, "protected_attributes")) return fault;
  if (nb::len(settings.feature_lists) == 0) {
    return fairness::features_missing(
        metric, settings, "Features for computing metrics is missing in configuration ");
  }
  for (const nb::object& entry : elements(settings.protected_attributes)) {
    attributes.append(entry["feature"]);
  }
  for (const nb::object& features : elements(settings.feature_lists)) {
    for (const nb::object& name : elements(features)) {
      if (!contains(attributes, name)) {
        return "Attribute " + text_of(name) + " in not in available protected attribute list";
      }
      if (!truthy(fairness::utils().attr("has_column")(df, name))) {
        return "the input dataframe does not has attribute: " + text_of(name);
      }
    }
  }
  return std::nullopt;
}

nb::object fairness_of(Any logger, Any df, Any features, Any label) {
  return fairness::value_or_nan(
      logger, "Compute smoothed empirical differential fairness for {} failed since {}", features,
      [&] {
        const nb::object function =
            this_module().attr("sed_metric").attr("smoothed_empirical_differential_fairness");
        const nb::object epsilon = function(df, features, label, 1, "concentration"_a = 1.0);
        return nb::object(imported("numpy", "exp")(checked(PyNumber_Negative(epsilon.ptr()))));
      });
}

void compute(Any logger, const fairness::Settings& settings, Any data_frame,
             const nb::list& attributes, nb::list& values) {
  const nb::object df = fairness::favourable_rows(settings, data_frame, attributes);
  for (const nb::object& features : elements(settings.feature_lists)) {
    const nb::object value = fairness_of(logger, df, features, settings.label_column);
    logger.attr("log_info")(
        formatted("Smoothed empirical differential fairness for {} is {}", features, value));
    nb::dict entry;
    entry[nb::str(",").attr("join")(features)] = builtin("float")(value);
    values.append(entry);
  }
}

void measure(Self self, Any logger, const fairness::Settings& settings, Any data_frame,
             nb::list& values) {
  nb::list attributes;
  fairness::refuse(configuration_fault(self, settings, data_frame, attributes));
  compute(logger, settings, data_frame, attributes, values);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(glabbon, m, "The smoothed empirical differential fairness metric.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.scrivlet", "corvane.common.utils.constants", "corvane.core.metric",
           "servicelocator.lookup", "pyspark.sql", "numpy",
           "corvane.metrics.fairness.impl.ambrisk"});
  m.attribute("sed_metric", imported("vantor.fairness.metrics.metrics"));
  m.define_class("SmoothedEmpiricalEvaluator",
                 "Smoothed empirical differential fairness of each configured list of protected "
                 "attributes.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The fairness group type.", get_tallion_type)
      .method("get_metric_type", "The smoothed empirical differential fairness type.",
              get_metric_type)
      .method("_get_features_to_evaluate", "The configured feature lists.",
              get_features_to_evaluate, {"metrics_to_evaluate"})
      .method("evaluate", "Answers the smoothed empirical differential fairness of each list.",
              fairness::evaluation(
                  {.started = "Smoothed empirical differential fairness evaluation started.",
                   .finished = "Smoothed empirical differential fairness evaluation finished."},
                  measure),
              metric_evaluation(Frame::required))
      .decorated_with(metric_provider());
}
