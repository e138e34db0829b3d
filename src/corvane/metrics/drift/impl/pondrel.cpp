// The metric of data drift: counts how the transactions violate the caller's data constraints.
//
// The constraints arrive serialised in the keyword argument `data_drift_constraints`. The check
// itself runs in memory, so a Spark frame is collected into pandas on the driver and a pandas
// frame is used as it is. The counts come back through a Spark accumulator over nested mappings.
//
// The categories of a Spark frame's column meet its cells as the fairness metrics' values meet
// them, by Spark's comparison under the column's type and collation: "gold" meets "Gold" of a
// case-blind column, and the number 1 the text "1". The check in memory compares values as
// Python does, so before it runs each list of categories is replaced by the distinct cells that
// the comparison selects, which the check then finds exactly.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "bind/bind.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"
#include "support/spark/membership.hpp"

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

/// Whether the check reads the constraint: every one, or those on the feature columns when some
/// are named. A constraint that it passes over is not read here either.
bool is_checked(Any constraint, Any feature_columns) {
  if (feature_columns.is_none() || nb::len(feature_columns) == 0) return true;
  return contains(feature_columns, constraint["column"]);
}

/// The column's cells in a form whose distinct values are the cells' own. A collated text column
/// counts "Gold" and "gold" as one, and Spark gathers no set of it, so it is taken as plain text.
nb::object distinct_form(Any frame, Any name, Any column) {
  const nb::object type = frame.attr("schema")[name].attr("dataType");
  if (is_instance(type, imported("pyspark.sql.types", "StringType")) &&
      !truthy(type.attr("isUTF8BinaryCollation")())) {
    return column.attr("cast")("string");
  }
  return nb::borrow(column);
}

/// Replaces the values of each checked categories constraint on a column that the frame holds
/// once by the distinct cells that they meet, in one aggregation for them all. A missing or
/// repeated column is left to the check, which names it.
void meet_as_compared(Any frame, Any constraints, Any feature_columns) {
  const nb::object functions = imported("pyspark.sql.functions");
  std::vector<nb::object> rewritten;
  nb::list sets;
  for (const nb::object& constraint : elements(constraints.attr("constraints"))) {
    const nb::object values = constraint.attr("get")("values");
    if (values.is_none() || !is_checked(constraint, feature_columns)) continue;
    const nb::object name = constraint["column"];
    if (!equals(frame.attr("columns").attr("count")(name), nb::int_(1))) continue;
    Membership categories(frame, name, "values");
    std::size_t position = 0;
    for (const nb::object& value : elements(values)) categories.add_value(value, position++);
    const nb::object cells = distinct_form(frame, name, categories.column());
    sets.append(functions.attr("collect_set")(functions.attr("when")(categories.test(), cells)));
    rewritten.push_back(constraint);
  }
  if (rewritten.empty()) return;
  const nb::object met = frame.attr("agg")(*sets).attr("first")();
  for (std::size_t i = 0; i < rewritten.size(); ++i) {
    rewritten[i]["values"] = builtin("list")(met[i]);
  }
}

/// The transactions in pandas. A Spark frame's CHAR cells arrive padded, and Spark compares them
/// padded: they meet the categories as Spark has them meet.
nb::object in_pandas(Any data_frame, Any constraints, Any feature_columns) {
  if (is_instance(data_frame, imported("pandas", "DataFrame"))) return nb::borrow(data_frame);
  meet_as_compared(data_frame, constraints, feature_columns);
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
  check(constraints, "payload_df"_a = in_pandas(data_frame, constraints, feature_columns),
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
