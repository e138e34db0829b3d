// Fairness metric functions over Spark frames: statistical parity difference and smoothed
// empirical differential fairness.
//
// Each runs one Spark aggregation that answers counts only, a few numbers a group, and leaves the
// arithmetic to the fairness kernel. Columns are addressed by their literal names.
#include <vector>

#include "bind/bind.hpp"
#include "kernels/fairness/rates.hpp"
#include "support/spark/literal_names.hpp"

namespace corvane {
namespace {

nb::object functions() { return imported("pyspark.sql.functions"); }

void require_column(Any df, Any name, const char* role) {
  if (!contains(df.attr("columns"), name)) {
    raise(PyExc_ValueError, "the data frame has no {} column {!r}", role, name);
  }
}

bool is_numeric(Any df, Any name) {
  return is_instance(df.attr("schema")[name].attr("dataType"),
                     imported("pyspark.sql.types", "NumericType"));
}

/// A value of the caller's groups or labels as a literal for the column. Text compared with a
/// numeric column is read as a number here, once, so that the answer does not depend on whether
/// Spark runs in ANSI mode, where it would cast every row and fail on the first that does not fit.
nb::object literal_for(Any df, Any name, Any value) {
  nb::object literal = nb::borrow(value);
  if (nb::isinstance<nb::str>(value) && is_numeric(df, name)) {
    literal = try_except(
        PyExc_ValueError, [&] { return nb::object(builtin("int")(value)); },
        [&](Any /*error*/) {
          return try_except(
              PyExc_ValueError, [&] { return nb::object(builtin("float")(value)); },
              [&](Any /*error*/) -> nb::object {
                raise(PyExc_ValueError,
                      "the value {!r} cannot be compared with the numeric column {!r}", value,
                      name);
              });
        });
  }
  return functions().attr("lit")(literal);
}

nb::object equal_to(Any df, Any name, Any value) {
  return compare(spark_column(name), Py_EQ, literal_for(df, name, value));
}

/// The rows of any of the groups; a group is a mapping from attribute to value.
nb::object in_groups(Any df, Any attributes, Any groups, const char* role) {
  nb::object any_group = functions().attr("lit")(false);
  for (const nb::object& group : elements(groups)) {
    if (!nb::isinstance<nb::dict>(group)) {
      raise(PyExc_ValueError, "each of the {} groups must be a mapping, not {!r}", role, group);
    }
    nb::object all_values = functions().attr("lit")(true);
    for (const auto& [attribute, value] : items(group)) {
      if (!contains(attributes, attribute)) {
        raise(PyExc_ValueError, "the {} group {!r} names {!r}, which is no protected attribute",
              role, group, attribute);
      }
      all_values = all_values & equal_to(df, attribute, value);
    }
    any_group = any_group | all_values;
  }
  return any_group;
}

double count_of(Any row, const char* field) {
  const nb::object value = row[field];
  return value.is_none() ? 0.0 : to_double(value);
}

double statistical_parity_difference(Any df, Any protected_attributes, Any label_name,
                                     Any favorable_label, Any unprivileged_groups,
                                     Any privileged_groups, Any sample_weights_name) {
  require_column(df, label_name, "label");
  for (const nb::object& attribute : elements(protected_attributes)) {
    require_column(df, attribute, "protected attribute");
  }
  nb::object weight = functions().attr("lit")(1);
  if (!sample_weights_name.is_none()) {
    require_column(df, sample_weights_name, "sample weight");
    weight = spark_column(sample_weights_name).attr("cast")("double");
  }
  const nb::object favourable = equal_to(df, label_name, favorable_label);
  const nb::object unprivileged =
      in_groups(df, protected_attributes, unprivileged_groups, "unprivileged");
  const nb::object privileged =
      in_groups(df, protected_attributes, privileged_groups, "privileged");
  const auto total = [&](Any rows, const char* name) {
    const nb::object when = functions().attr("when");
    return functions().attr("sum")(when(rows, weight)).attr("alias")(name);
  };
  const nb::object row = df.attr("agg")(total(unprivileged, "unprivileged_rows"),
                                        total(unprivileged & favourable, "unprivileged_favourable"),
                                        total(privileged, "privileged_rows"),
                                        total(privileged & favourable, "privileged_favourable"))
                             .attr("collect")()[0];
  return kernels::parity_difference({.favourable = count_of(row, "unprivileged_favourable"),
                                     .rows = count_of(row, "unprivileged_rows")},
                                    {.favourable = count_of(row, "privileged_favourable"),
                                     .rows = count_of(row, "privileged_rows")});
}

double smoothed_empirical_differential_fairness(Any df, Any protected_attributes, Any label_name,
                                                Any favorable_label, double concentration) {
  require_column(df, label_name, "label");
  nb::list keys;
  for (const nb::object& attribute : elements(protected_attributes)) {
    require_column(df, attribute, "protected attribute");
    keys.append(spark_column(attribute));
  }
  const nb::object favourable = equal_to(df, label_name, favorable_label);
  const nb::object counts =
      df.attr("groupBy")(*keys)
          .attr("agg")(
              functions().attr("count")(functions().attr("lit")(1)).attr("alias")("rows"),
              functions()
                  .attr("sum")(functions().attr("when")(favourable, 1).attr("otherwise")(0))
                  .attr("alias")("favourable"))
          .attr("select")("rows", "favourable")
          .attr("collect")();
  std::vector<kernels::GroupCounts> groups;
  for (const Any row : counts) {
    groups.push_back({.favourable = count_of(row, "favourable"), .rows = count_of(row, "rows")});
  }
  return kernels::smoothed_differential_fairness(groups, concentration);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(metrics, m, "Fairness metric functions over Spark data frames.") {
  using namespace corvane;
  m.loads({"pyspark.sql", "pyspark.sql.functions", "pyspark.sql.types"});
  m.function("statistical_parity_difference",
             "The favourable rate of the unprivileged groups minus that of the privileged groups.",
             statistical_parity_difference,
             {"df",
              "protected_attributes",
              "label_name",
              "favorable_label",
              "unprivileged_groups",
              "privileged_groups",
              {"sample_weights_name", nb::none()}});
  m.function(
      "smoothed_empirical_differential_fairness",
      "The largest absolute log ratio between the smoothed favourable rates of the groups "
      "that the attributes form, or between their complements.",
      smoothed_empirical_differential_fairness,
      {"df", "protected_attributes", "label_name", "favorable_label", {"concentration", 1.0}});
}
