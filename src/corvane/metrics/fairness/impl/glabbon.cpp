// Smoothed empirical differential fairness: one value a list of protected attributes, over the
// groups that the combinations of their values form.
//
// The value stored is e to the minus epsilon, so that 1 means no difference between the groups
// and smaller values larger ones. A failure of the fairness function costs only its own list,
// which reads NaN; every other failure ends the evaluation.
#include "bind/bind.hpp"
#include "support/fairness/metric.hpp"
#include "support/logging.hpp"

namespace corvane {
namespace {

nb::object get_tallion_type(Self /*self*/) {
  return imported("corvane.common.utils.constants", "TallionType").attr("FAIRNESS").attr("value");
}

ExactStr get_metric_type(Self /*self*/) {
  return nb::object(
      imported("corvane.common.utils.constants", "FairnessMetricType").attr("SED").attr("value"));
}

nb::object utils() {
  return imported("corvane.metrics.fairness.impl.ambrisk", "FairnessMetricUtils");
}

nb::object get_features_to_evaluate(Self self, Any metrics_to_evaluate) {
  if (metrics_to_evaluate.is_none() || nb::len(metrics_to_evaluate) == 0) return nb::list();
  const nb::object parameters = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
  if (contains(parameters, "features")) return parameters.attr("get")("features");
  return nb::list();
}

/// The attribute names of every feature list must be configured protected attributes and columns
/// of the frame. The configured names, then the label, are the columns that must hold no null.
std::optional<std::string> configuration_fault(const fairness::Settings& settings, Any df,
                                               nb::list& attributes) {
  if (auto fault = fairness::settings_fault(settings, df, "protected_attributes")) return fault;
  if (nb::len(settings.feature_lists) == 0) {
    return "Features for computing metrics is missing in configuration ";
  }
  for (const nb::object& entry : elements(settings.protected_attributes)) {
    attributes.append(entry["feature"]);
  }
  for (const nb::object& features : elements(settings.feature_lists)) {
    for (const nb::object& name : elements(features)) {
      if (!contains(attributes, name)) {
        return "Attribute " + text_of(name) + " in not in available protected attribute list";
      }
      if (!truthy(utils().attr("has_column")(df, name))) {
        return "the input dataframe does not has attribute: " + text_of(name);
      }
    }
  }
  return std::nullopt;
}

nb::object fairness_of(Any logger, Any df, Any features, Any label) {
  return try_except(
      [&] {
        const nb::object function =
            this_module().attr("sed_metric").attr("smoothed_empirical_differential_fairness");
        const nb::object epsilon = function(df, features, label, 1, "concentration"_a = 1.0);
        return nb::object(imported("numpy", "exp")(checked(PyNumber_Negative(epsilon.ptr()))));
      },
      [&](Any error) -> nb::object {
        logger.attr("log_error")(
            formatted("Compute smoothed empirical differential fairness for {} failed since {}",
                      features, error));
        return imported("numpy", "nan");
      });
}

void compute(Any logger, const fairness::Settings& settings, Any data_frame, nb::list& attributes,
             nb::list& values) {
  attributes.append(settings.label_column);
  const nb::object complete = fairness::without_nulls(data_frame, attributes);
  const nb::object df =
      utils().attr("process_favorable")(complete, settings.label_column, settings.favourable_label);
  for (const nb::object& features : elements(settings.feature_lists)) {
    const nb::object value = fairness_of(logger, df, features, settings.label_column);
    logger.attr("log_info")(
        formatted("Smoothed empirical differential fairness for {} is {}", features, value));
    nb::dict entry;
    entry[nb::str(",").attr("join")(features)] = builtin("float")(value);
    values.append(entry);
  }
}

nb::dict evaluate(Self self, Any spark, ExactDict configuration, Any data_frame,
                  ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs /*kwargs*/) {
  const nb::object logger = module_logger();
  logger.attr("log_info")("Smoothed empirical differential fairness evaluation started.");
  nb::list values;
  fairness::guarded(logger, [&] {
    fairness::refuse(fairness::argument_fault(spark, configuration, data_frame));
    const fairness::Settings settings = fairness::read_settings(self, configuration);
    nb::list attributes;
    fairness::refuse(configuration_fault(settings, data_frame, attributes));
    compute(logger, settings, data_frame, attributes, values);
    return nb::none();
  });
  logger.attr("log_info")("Smoothed empirical differential fairness evaluation finished.");
  nb::dict result;
  result[self.attr("get_metric_type")()] = values;
  return result;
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
              evaluate,
              {"spark",
               "configuration",
               "data_frame",
               {"evaluation_request", nb::dict()},
               {"sources", nb::list()}})
      .decorated_with(imported("servicelocator.lookup",
                               "service_provider")(imported("corvane.core.metric", "Metric")));
}
