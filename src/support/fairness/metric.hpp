// What the two fairness metrics share: their checks of arguments and configuration, in the order
// in which both make them, the removal of incomplete rows, and the way both fail.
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
  nb::object feature_lists;
  nb::object favourable_label;
  nb::object protected_attributes;
};

/// The first fault of the arguments themselves, if any.
std::optional<std::string> argument_fault(Any spark, Any configuration, Any data_frame);

/// Reads the settings through lookups that answer none; a missing section fails on the next read.
/// The feature lists are what the metric's own `_get_features_to_evaluate` makes of its section.
Settings read_settings(Self metric, Any configuration);

/// The first fault among the entries that both metrics require and the label column, if any.
/// `attributes_label` names the protected attributes in the message, which the metrics spell
/// differently.
std::optional<std::string> settings_fault(const Settings& settings, Any data_frame,
                                          const char* attributes_label);

/// `ValueError(message)` when there is a message.
void refuse(const std::optional<std::string>& message);

/// The frame without the rows that hold a null in any of the named columns.
nb::object without_nulls(Any data_frame, Any columns);

/// Runs the evaluation as both metrics guard it: attribute and value errors are logged and raised
/// again unchanged; any other error is logged and raised again as a plain error with its text.
nb::object guarded(Any logger, const std::function<nb::object()>& evaluation);

}  // namespace corvane::fairness
