// Statistical parity difference: one value a protected attribute, between the rows in the
// attribute's reference groups and all the others.
//
// Each attribute becomes a 0/1 group column and the label a 0/1 outcome column before the
// fairness function compares the two groups. A failure of that function costs only its own
// attribute, which reads NaN; every other failure ends the evaluation.
#include "bind/bind.hpp"
#include "support/fairness/metric.hpp"
#include "support/registered_metric.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/membership.hpp"

namespace corvane {
namespace {

constexpr const char* working_column = "_fixed_majorities";

nb::object get_tallion_type(Self /*self*/) { return constant_value("TallionType", "FAIRNESS"); }

Text get_metric_type(Self /*self*/) { return constant_value("FairnessMetricType", "SPD"); }

/// A reference group is one value, or an inclusive range [low, high]. The single values form one
/// set test; each range keeps its own condition.
nb::object process_data(Any df, Any attribute, Any maj) {
  Membership reference(df, attribute, "reference_group");
  std::size_t position = 0;
  for (const nb::object& group : elements(maj)) {
    // Only a Python list is read as a range; a tuple such as (18, 30) is taken as one single
    // value. A list of any length but two is refused before its bounds are read.
    if (PyList_Check(group.ptr())) {
      if (nb::len(group) != 2) raise(PyExc_Exception, "attribution in wrong type.");
      reference.add_range(group[0], group[1], position);
    } else {
      reference.add_value(group, position);
    }
    ++position;
  }
  return replaced_last(df, attribute, working_column, reference.marker());
}

// None and an empty configuration both mean that no features are configured and give an empty
// list. A configuration with content is subscripted directly, so it is expected to hold an entry
// for this metric's type; only "features" inside that entry is optional.
nb::object get_features_to_evaluate(Self self, Any metrics_to_evaluate) {
  if (metrics_to_evaluate.is_none() || nb::len(metrics_to_evaluate) == 0) return nb::list();
  const nb::object parameters = metrics_to_evaluate[self.attr("get_metric_type")()];
  if (contains(parameters, "features")) return parameters["features"];
  return nb::list();
}

std::string described(const char* key, Any entry, const char* fault) {
  return std::string(key) + " in protected attribute " + text_of(entry) + fault;
}

/// Accepts the entries up to the first faulty one, whose fault it answers.
std::optional<std::string> attributes_fault(Any entries, Any df, nb::dict& accepted) {
  for (const nb::object& entry : elements(entries)) {
    // The order of the checks matters: None is told apart from a wrong type, the groups are known
    // to be a list before their length is taken, and the frame is searched only for a name that is
    // a string.
    const nb::object feature = entry.attr("get")("feature");
    const nb::object groups = entry.attr("get")("reference_group");
    if (feature.is_none()) return described("feature", entry, " is None.");
    if (!nb::isinstance<nb::str>(feature)) return described("feature", entry, " is not a string.");
    if (groups.is_none()) return described("reference_group", entry, " is None.");
    if (!PyList_Check(groups.ptr())) return described("reference_group", entry, " is not a list.");
    if (nb::len(groups) == 0) return described("reference_group", entry, " is empty.");
    if (!truthy(fairness::utils().attr("has_column")(df, feature))) {
      return described("feature", entry, " is not exist in dataframe");
    }
    // Reached only by an entry that passed all the checks. A feature that occurs twice keeps the
    // groups of its later entry.
    accepted[feature] = groups;
  }
  return std::nullopt;
}

// A feature list stands for one attribute here: ["sex"] passes when "sex" was accepted, while
// ["sex", "age"] is refused by its length before any name is looked up.
std::optional<std::string> feature_fault(Any features, const nb::dict& accepted) {
  if (nb::len(features) > 1) return "Feature combination is not supported for SPD";
  const nb::object name = features[0];
  if (!contains(accepted, name)) {
    return "Feature " + text_of(name) + " is not in protected_attributes " +
           text_of(accepted.attr("keys")());
  }
  return std::nullopt;
}

/// The first feature list is examined even after a faulty attribute entry, and its own fault is
/// the one reported.
std::optional<std::string> configuration_fault(Self metric, const fairness::Settings& settings,
                                               Any df, nb::dict& accepted, nb::list& evaluated) {
  // The settings are checked first because the steps below read the feature lists and protected
  // attributes from them.
  if (auto fault = fairness::settings_fault(settings, df, "protected_attributes_body")) {
    return fault;
  }
  if (nb::len(settings.feature_lists) == 0) {
    return fairness::features_missing(metric, settings,
                                      "Features for computing metrics is missing in configuration");
  }
  std::optional<std::string> fault = attributes_fault(settings.protected_attributes, df, accepted);
  for (const nb::object& features : elements(settings.feature_lists)) {
    // With "sex" accepted and the entry of "age" faulty, a first list ["age"] replaces the entry's
    // fault by its own, as "age" never reached `accepted`. A first list ["sex"] is appended, but
    // the entry's fault stands and ends the loop. Without a faulty entry the loop runs on until a
    // list has a fault.
    if (auto own = feature_fault(features, accepted)) {
      fault = own;
    } else {
      evaluated.append(features[0]);
    }
    if (fault) break;
  }
  return fault;
}

// The two groups are selected by the strings "0" and "1" in the attribute column, whereas the
// favourable label is the integer 1. They must agree with the marker that `process_data` writes: 1
// is the reference, and so privileged, group.
nb::object parity_of(Any logger, Any df, Any attribute, Any label) {
  nb::dict unprivileged;
  unprivileged[attribute] = "0";
  nb::dict privileged;
  privileged[attribute] = "1";
  return fairness::value_or_nan(
      logger, "Compute Statistical parity differential fairness for {} failed since {}", attribute,
      [&] {
        // The function is looked up on the module at the time of the call, so replacing
        // `spd_metric` takes effect at once. The lookup sits inside the callable, which puts it
        // under the same failure handling as the computation.
        const nb::object function =
            this_module().attr("spd_metric").attr("statistical_parity_difference");
        return function(df, list_of({attribute}), label, 1, list_of({unprivileged}),
                        list_of({privileged}), "sample_weights_name"_a = nb::none());
      });
}

void compute(Self self, Any logger, const fairness::Settings& settings, Any data_frame,
             const nb::dict& accepted, const nb::list& evaluated, nb::list& values) {
  logger.attr("log_debug")(formatted("parsed protected_attributes: {}", accepted));
  logger.attr("log_debug")(formatted("parsed features_to_evaluate: {}", evaluated));
  // The rows are prepared once for all the accepted attributes. Each pass below starts again from
  // this frame, so the marker column of one attribute never reaches the next.
  const nb::object df = fairness::favourable_rows(settings, data_frame, accepted.attr("keys")());
  for (const nb::object& attribute : elements(evaluated)) {
    const nb::object groups = accepted.attr("get")(attribute);
    // Called through the instance, so an override of `_process_data` in a subclass is honoured.
    const nb::object processed = self.attr("_process_data")(df, attribute, groups);
    const nb::object spd = parity_of(logger, processed, attribute, settings.label_column);
    // Each value becomes a dictionary of its own, so the answer is a list such as [{"sex": -0.2},
    // {"age": 0.1}] in the order of the feature lists. The conversion makes a plain Python float
    // of whatever number type the function returned. None adds no entry but is still logged.
    if (!spd.is_none()) {
      nb::dict entry;
      entry[attribute] = builtin("float")(spd);
      values.append(entry);
    }
    logger.attr("log_info")(
        formatted("Statistical parity differential fairness for {} is {}", attribute, spd));
  }
}

void measure(Self self, Any logger, const fairness::Settings& settings, Any data_frame,
             nb::list& values) {
  nb::dict accepted;
  nb::list evaluated;
  // Both containers may be partly filled when a fault is found, so the fault has to be dealt with
  // before `compute` uses them.
  fairness::refuse(configuration_fault(self, settings, data_frame, accepted, evaluated));
  compute(self, logger, settings, data_frame, accepted, evaluated, values);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(ulmbrey, m, "The statistical parity difference metric.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.scrivlet", "corvane.common.utils.constants", "corvane.core.metric",
           "pyspark.sql", "servicelocator.lookup", "pyspark.sql.functions",
           "corvane.metrics.fairness.impl.ambrisk", "numpy"});
  // `parity_of` reads this attribute by name, so the two must be renamed together.
  m.attribute("spd_metric", imported("vantor.fairness.metrics.metrics"));
  m.define_class("StatisticalParityEvaluator",
                 "Statistical parity difference of each configured protected attribute.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The fairness group type.", get_tallion_type)
      .method("get_metric_type", "The statistical parity difference type.", get_metric_type)
      .static_method("_process_data",
                     "A new frame whose attribute column, moved last, holds 1 in the reference "
                     "groups and 0 elsewhere.",
                     process_data, {"df", "attribute", "maj"})
      .method("_get_features_to_evaluate", "The configured feature lists.",
              get_features_to_evaluate, {"metrics_to_evaluate"})
      .method("evaluate", "Answers the statistical parity difference of each attribute.",
              fairness::evaluation(
                  {.started = "Statistical parity difference evaluation started",
                   .finished = "Statistical parity differential fairness evaluation finished"},
                  measure),
              metric_evaluation(Frame::required))
      .decorated_with(metric_provider());
}
