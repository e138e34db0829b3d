// The metric of data drift: counts how the transactions violate the caller's data constraints.
//
// The constraints arrive serialised in the keyword argument `data_drift_constraints`. The check
// itself runs in memory, so a Spark frame is collected into pandas on the driver and a pandas
// frame is used as it is. The counts come back through a Spark accumulator over nested mappings.
#include <algorithm>
#include <vector>

#include "bind/bind.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

std::string get_metric_type(Self /*self*/) { return "data_drift"; }

std::string get_tallion_type(Self /*self*/) { return "drift"; }

/// Refuses, before anything is computed, a frame that cannot be collected into pandas.
void require_frame(Any data_frame) {
  if (data_frame.is_none()) {
    raise(PyExc_ValueError,
          "data_frame is None: the data drift check needs the transactions as a Spark or pandas "
          "data frame");
  }
  if (!is_instance(data_frame, imported("pandas", "DataFrame")) &&
      !is_instance(data_frame, imported("pyspark.sql", "DataFrame"))) {
    raise(PyExc_TypeError,
          "data_frame must be a Spark or pandas data frame for the data drift check, not {}",
          kind_name(data_frame));
  }
}

/// The categories of each constraint on one of `columns`, as Spark compares them with its cells.
/// The set is this evaluation's own, so its lists are replaced, never the caller's changed.
void compare_as_char(Any constraints, const std::vector<nb::object>& columns) {
  for (const nb::object& constraint : elements(constraints.attr("constraints"))) {
    const nb::object values = constraint.attr("get")("values");
    if (values.is_none()) continue;
    const nb::object column = constraint["column"];
    if (std::ranges::none_of(columns, [&](const nb::object& c) { return equals(c, column); })) {
      continue;
    }
    nb::list compared;
    for (const nb::object& value : elements(values)) compared.append(as_char_compares(value));
    constraint["values"] = compared;
  }
}

/// The transactions in pandas. A Spark frame's CHAR cells arrive padded, and Spark compares them
/// padded: they meet the categories as Spark has them meet.
nb::object in_pandas(Any data_frame, Any constraints) {
  compare_as_char(constraints, char_columns(data_frame));
  return collected(data_frame);
}

ExactDict evaluate(Self /*self*/, Any spark, ExactDict configuration, Any data_frame,
                   ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs kwargs) {
  const nb::object logger = module_logger();
  if (!contains(kwargs, "data_drift_constraints")) {
    raise(PyExc_Exception, "data_drift_constraints not found in kwargs");
  }
  require_frame(data_frame);
  const nb::object constraints =
      imported("corvane.metrics.drift.impl.constraints.entity", "DataConstraintSet")();
  constraints.attr("from_json")(kwargs["data_drift_constraints"]);
  const nb::object accessors = imported("corvane.common.utils.wexmoor");
  const nb::object feature_columns =
      accessors.attr("get_feature_columns")("configuration"_a = configuration);
  const nb::object record_id_column =
      accessors.attr("get_record_id_column")("configuration"_a = configuration);
  const nb::object record_timestamp_column =
      accessors.attr("get_record_timestamp_column")("configuration"_a = configuration);
  const nb::object counter =
      spark.attr("sparkContext")
          .attr("accumulator")(nb::dict(),
                               imported("corvane.common.utils.brandock", "DictParam")());
  const nb::object check =
      imported("corvane.metrics.drift.impl.constraints.manager", "DataConstraintMgr")
          .attr("check_violations");
  check(constraints, "payload_df"_a = in_pandas(data_frame, constraints),
        "violations_counter"_a = counter, "feature_columns"_a = feature_columns,
        "record_id_column"_a = record_id_column,
        "record_timestamp_column"_a = record_timestamp_column);
  logger.attr("log_info")(formatted("Data Drift evaluated: {}", counter.attr("value")));
  return nb::object(counter.attr("value"));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(pondrel, m, "The metric of data drift.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.wexmoor", "corvane.common.utils.brandock",
           "corvane.common.utils.scrivlet", "corvane.core.metric",
           "corvane.metrics.drift.impl.constraints.entity",
           "corvane.metrics.drift.impl.constraints.manager", "pyspark.sql", "pandas",
           "servicelocator.lookup"});
  m.define_class("DataDriftEvaluator", "Counts the violations of the data drift constraints.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_metric_type", "The metric type, \"data_drift\".", get_metric_type)
      .method("get_tallion_type", "The drift group type.", get_tallion_type)
      .method("evaluate",
              "Answers the violation counts of the transactions against the constraints in "
              "`data_drift_constraints`.",
              evaluate, metric_evaluation(Frame::optional))
      .decorated_with(metric_provider());
}
