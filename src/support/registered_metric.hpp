// What every metric and metrics group declares alike: the parameters of `evaluate`, the answer
// filed under the metric's type, the type names they answer, and the registration by which
// discovery finds them.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// Whether `evaluate` may be called without a data frame, which then reads none.
enum class Frame { required, optional };

/// The parameters of a metric's `evaluate` after `self`:
/// `spark, configuration, data_frame, evaluation_request={}, sources=[]`. The `**kwargs` that
/// follow come from the function's own parameter types.
Parameters metric_evaluation(Frame frame);

/// The parameters of a group's `evaluate` after `self`, which has no sources to be given:
/// `spark, configuration, data_frame, evaluation_request={}`.
Parameters group_evaluation(Frame frame);

/// What a metric answers: `{metric.get_metric_type(): value}`.
nb::dict under_metric_type(Self metric, Any value);

/// The value of a member of one of the type enumerations of `corvane.common.utils.constants`,
/// such as `constant_value("TallionType", "FAIRNESS")`.
nb::object constant_value(const char* enumeration, const char* member);

/// The class decorators that register a class with the service locator as a `Metric` or as a
/// `Tallion`, for discovery to find. Decorating comes after the last member (`decorated_with`).
nb::object metric_provider();
nb::object group_provider();

}  // namespace corvane
