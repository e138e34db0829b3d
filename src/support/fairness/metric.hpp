// What the two fairness metrics share: the frame of their `evaluate`, their checks of arguments and
// configuration, in the order in which both make them, the rows they measure, and the ways both
// fail.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bind/bind.hpp"

namespace corvane::fairness {

/// The entries of the run configuration that both metrics read, in the order they are read.
struct Settings {
  nb::object problem_type;
  nb::object label_column;
  nb::object metrics;  // the section's "metrics_configuration"
  nb::object feature_lists;
  nb::object favourable_label;
  nb::object protected_attributes;
};

/// The log lines that open and close an evaluation.
struct Lines {
  const char* started;
  const char* finished;
};

/// What a metric does once the shared checks have passed: its own checks of the configuration,
/// then its values, appended to `values`.
using Measure = void (*)(Self metric, Any logger, const Settings& settings, Any data_frame,
                         nb::list& values);

/// A fairness metric's `evaluate`, for the parameters `metric_evaluation(Frame::required)`: logs
/// `started`, checks the arguments, reads the settings and measures, then logs `finished` and
/// answers the values under the metric's type. Attribute and value errors are logged and raised
/// again unchanged; any other error is logged and raised again as a plain error with its text.
Body evaluation(Lines lines, Measure measure);

/// The fault of settings that name no feature lists: `fault` as the metric states it, which where
/// the section holds no "metrics_configuration" at all, or an empty one, also names that entry.
std::string features_missing(Self metric, const Settings& settings, const std::string& fault);

/// The metrics' own helpers, `corvane.metrics.fairness.impl.ambrisk.FairnessMetricUtils`.
nb::object utils();

/// The first fault among the entries that both metrics require and the label column, if any.
/// `attributes_label` names the protected attributes in the message, which the metrics spell
/// differently.
std::optional<std::string> settings_fault(const Settings& settings, Any data_frame,
                                          const char* attributes_label);

/// `ValueError(message)` when there is a message.
void refuse(const std::optional<std::string>& message);

/// The rows that hold a value in each of `columns` and in the label column, with the label made 1
/// where it is the favourable one and 0 elsewhere.
nb::object favourable_rows(const Settings& settings, Any data_frame, Any columns);

/// What `value` answers. A failure costs only this value: `failure`, formatted with the subject and
/// the error, is logged as an error and the value is NaN.
nb::object value_or_nan(Any logger, const char* failure, Any subject,
                        const std::function<nb::object()>& value);

}  // namespace corvane::fairness
