/*
 * Wraps a metric's own `Measure` in one fixed sequence: check the arguments, read the settings,
 * measure, file the values under the metric's type. The checks come back as optional messages, and
 * `refuse` turns a message into the `ValueError` that stops the run. All of that happens inside
 * `guarded`, so a refused argument is logged in the same way as a failure while measuring.
 * `value_or_nan` is the narrower net: it catches the error of a single value, so the error never
 * reaches `guarded` and the evaluation goes on.
 */
#include "support/fairness/metric.hpp"

#include "support/logging.hpp"
#include "support/registered_metric.hpp"
#include "support/spark/literal_names.hpp"

namespace corvane::fairness {
namespace {

/// The first fault of the arguments themselves, if any.
std::optional<std::string> argument_fault(Any spark, Any configuration, Any data_frame) {
  // Must come before the length check: `len` of None raises a `TypeError`, which `guarded` would
  // turn into a plain error instead of this message.
  if (spark.is_none() || configuration.is_none() || data_frame.is_none()) {
    return "Parameters invalid: spark, configuration or dataframe is None.";
  }
  if (nb::len(configuration) == 0) return "Parameters configuration is empty.";
  // A pandas frame is refused here too; nothing on this path converts it.
  if (!is_instance(data_frame, imported("pyspark.sql", "DataFrame"))) {
    return "Parameters invalid: dataframe is not a spark dataframe.";
  }
  return std::nullopt;
}

/// Reads the settings through lookups that answer none; a missing section fails on the next read.
/// The feature lists are what the metric's own `_get_features_to_evaluate` makes of its section.
Settings read_settings(Self metric, Any configuration) {
  const auto entry = [](Any section, Any key) { return section.attr("get")(key); };
  const nb::object body = entry(configuration, nb::str("configuration"));
  Settings settings;
  settings.problem_type = entry(body, nb::str("problem_type"));
  settings.label_column = entry(body, nb::str("label_column"));
  // The section's key comes from the metric itself, so one configuration body can hold settings
  // for several groups side by side.
  const nb::object section = entry(body, metric.attr("get_tallion_type")());
  settings.metrics = entry(section, nb::str("metrics_configuration"));
  settings.feature_lists = metric.attr("_get_features_to_evaluate")(settings.metrics);
  settings.favourable_label = entry(section, nb::str("favourable_label"));
  settings.protected_attributes = entry(section, nb::str("protected_attributes"));
  return settings;
}

/// Runs the evaluation so that attribute and value errors are logged and raised again unchanged,
/// and any other error is logged and raised again as a plain error with its text.
void guarded(Any logger, const std::function<void()>& evaluation) {
  try_except(evaluation, [&](Any error) {
    logger.attr("log_error")(text_of(error));
    if (is_instance(error, PyExc_AttributeError) || is_instance(error, PyExc_ValueError)) {
      // `raise` leaves the handler, so the plain error below is reached only by the other kinds of
      // error.
      raise(error);
    }
    raise(nb::handle(PyExc_Exception)(nb::str(error)));
  });
}

}  // namespace

Body evaluation(Lines lines, Measure measure) {
  return
      [lines, measure](Self metric, Any spark, ExactDict configuration, Any data_frame,
                       ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs /*kwargs*/) {
        // The logger is fetched and the opening line logged outside `guarded`. When the evaluation
        // fails, the error leaves before `finished` is logged, and values already appended are
        // dropped with the list.
        const nb::object logger = module_logger();
        logger.attr("log_info")(lines.started);
        nb::list values;
        guarded(logger, [&] {
          refuse(argument_fault(spark, configuration, data_frame));
          measure(metric, logger, read_settings(metric, configuration), data_frame, values);
        });
        logger.attr("log_info")(lines.finished);
        return under_metric_type(metric, values);
      };
}

nb::object utils() {
  return imported("corvane.metrics.fairness.impl.ambrisk", "FairnessMetricUtils");
}

std::string features_missing(Self metric, const Settings& settings, const std::string& fault) {
  // A non-empty "metrics_configuration" means the entry exists but yielded no features, so the
  // metric's own wording is enough.
  if (!settings.metrics.is_none() && nb::len(settings.metrics) != 0) return fault;
  // Trailing spaces are cut so that the colon follows the text directly: "No features.  " becomes
  // "No features.:". A fault of spaces alone becomes empty, since `npos + 1` is 0.
  return fault.substr(0, fault.find_last_not_of(' ') + 1) + ": the \"" +
         text_of(metric.attr("get_tallion_type")()) +
         "\" section has no \"metrics_configuration\"; give it {\"" +
         text_of(metric.attr("get_metric_type")()) +
         "\": {\"features\": [[<protected attribute>], ...]}}";
}

std::optional<std::string> settings_fault(const Settings& settings, Any data_frame,
                                          const char* attributes_label) {
  // Only None counts as empty here; a label value of 0 or False passes. The label column must be
  // known before the frame is searched for it below.
  if (settings.problem_type.is_none() || settings.label_column.is_none() ||
      settings.favourable_label.is_none() || settings.protected_attributes.is_none()) {
    return "Configuration has empty value: problem_type: " + text_of(settings.problem_type) +
           "; label_column: " + text_of(settings.label_column) +
           "; label_favorable: " + text_of(settings.favourable_label) + "; " + attributes_label +
           ": " + text_of(settings.protected_attributes);
  }
  if (!truthy(utils().attr("has_column")(data_frame, settings.label_column))) {
    return "the input dataframe does not has label_column: " + text_of(settings.label_column);
  }
  // The check is exact: a tuple or a subclass of list is refused as well.
  if (!PyList_CheckExact(settings.protected_attributes.ptr())) {
    return "Protected attributes should be a list";
  }
  return std::nullopt;
}

void refuse(const std::optional<std::string>& message) {
  if (message) raise(nb::handle(PyExc_ValueError)(nb::str(message->data(), message->size())));
}

nb::object favourable_rows(const Settings& settings, Any data_frame, Any columns) {
  nb::list quoted;
  for (const nb::object& name : elements(columns)) quoted.append(spark_quoted(name));
  quoted.append(spark_quoted(settings.label_column));
  // Incomplete rows go before the label is recoded, so `process_favorable` gets no row with a null
  // label. Spark's `na.drop` drops a row when any one of the subset columns is null or NaN.
  const nb::object complete = data_frame.attr("na").attr("drop")("subset"_a = quoted);
  return utils().attr("process_favorable")(complete, settings.label_column,
                                           settings.favourable_label);
}

nb::object value_or_nan(Any logger, const char* failure, Any subject,
                        const std::function<nb::object()>& value) {
  // Only errors raised inside `value` are caught, so work done before this call still fails the
  // whole evaluation.
  return try_except(value, [&](Any error) -> nb::object {
    logger.attr("log_error")(formatted(failure, subject, error));
    return imported("numpy", "nan");
  });
}

}  // namespace corvane::fairness
