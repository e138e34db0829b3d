// Fairness metric functions over Spark frames: statistical parity difference and smoothed
// empirical differential fairness.
//
// Each runs one Spark aggregation that answers counts only, a few numbers a group, and leaves the
// arithmetic to the fairness kernel. Columns are addressed by their literal names.
//
// PySpark makes about a dozen round trips to the JVM for each Column operator and each `col`, to
// record the caller's line for its error messages, where a function of columns makes two or three;
// and it analyses each new frame on the JVM at once. Those fixed costs were most of what the
// functions added to the aggregation itself. So each column comes from the frame, which resolves it
// in one call; the results go unnamed and are read by position; a condition starts from its first
// term rather than from a seed; and the only frame made is the aggregation that runs.
#include <algorithm>
#include <vector>

#include "bind/bind.hpp"
#include "kernels/fairness/rates.hpp"
#include "support/spark/combinations.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/membership.hpp"
#include "support/spark/text_readings.hpp"

namespace corvane {
namespace {

nb::object functions() { return imported("pyspark.sql.functions"); }

/// The frame's top-level column of exactly this name.
nb::object column_of(Any df, Any name) { return df[spark_quoted(name)]; }

void require_column(Any df, Any name, const char* role) {
  if (!contains(df.attr("columns"), name)) {
    raise(PyExc_ValueError, "the data frame has no {} column {!r}", role, name);
  }
}

/// Notes the values of the groups that name the attributes, so that one query reads all their
/// texts, passing over what the walk of the groups refuses and any list it could walk only once.
void note_groups(TextReadings& texts, Any attributes, Any groups) {
  if (!PyList_Check(groups.ptr()) && !PyTuple_Check(groups.ptr())) return;
  for (const Any group : groups) {
    if (!nb::isinstance<nb::dict>(group)) continue;
    for (const auto& [attribute, value] : items(group)) {
      if (contains(attributes, attribute)) texts.note(attribute, value);
    }
  }
}

/// Whether the column equals the value, as a membership of that one value compares them.
nb::object equal_to(Any df, TextReadings& texts, Any name, Any value) {
  Membership equal(df, name, "favorable_label");
  equal.add_value(texts.value_for(name, value, nb::str("favorable_label")), 0);
  return equal.test();
}

/// The set test of one attribute, made when a group first names it.
struct AttributeTest {
  nb::object name;
  Membership membership;
};

/// The rows of any of the groups; a group is a mapping from attribute to value, and an empty one
/// holds every row. The groups of one attribute are one set test of that attribute, and those of
/// several one existence test a signature, so that a row's cost does not grow with their number.
/// The tests are joined in a balanced disjunction: a chain of thousands would overflow the JVM's
/// stack.
nb::object in_groups(Any df, TextReadings& texts, Any attributes, Any groups, const char* role) {
  const nb::str setting = formatted("{}_groups", role);
  std::vector<AttributeTest> single;
  Combinations combinations(df, setting);
  bool every_row = false;
  std::size_t position = 0;
  for (const nb::object& group : elements(groups)) {
    if (!nb::isinstance<nb::dict>(group)) {
      raise(PyExc_ValueError, "each of the {} groups must be a mapping, not {!r}", role, group);
    }
    every_row = every_row || nb::len(group) == 0;
    for (const auto& [attribute, value] : items(group)) {
      if (!contains(attributes, attribute)) {
        raise(PyExc_ValueError, "the {} group {!r} names {!r}, which is no protected attribute",
              role, group, attribute);
      }
      if (nb::len(group) > 1) {
        combinations.add_value(attribute, texts.value_for(attribute, value, setting));
        continue;
      }
      auto known = std::find_if(single.begin(), single.end(), [&](const AttributeTest& test) {
        return equals(test.name, attribute);
      });
      if (known == single.end()) {
        const nb::object name = nb::borrow(attribute);
        known = single.insert(single.end(), {name, Membership(df, name, setting.c_str())});
      }
      known->membership.add_value(texts.value_for(attribute, value, setting), position);
    }
    if (nb::len(group) > 1) combinations.close();
    ++position;
  }
  if (every_row) return functions().attr("lit")(true);
  std::vector<nb::object> any_group;
  any_group.reserve(single.size());
  for (AttributeTest& test : single) any_group.push_back(test.membership.test());
  combinations.add_tests(any_group);
  return any_group.empty() ? functions().attr("lit")(false) : any_of(any_group);
}

/// A sum over no rows is null.
double count_of(Any row, Py_ssize_t field) {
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
    weight = column_of(df, sample_weights_name).attr("cast")("double");
  }
  TextReadings texts(df);
  note_groups(texts, protected_attributes, unprivileged_groups);
  note_groups(texts, protected_attributes, privileged_groups);
  const nb::object favourable = equal_to(df, texts, label_name, favorable_label);
  const nb::object unprivileged =
      in_groups(df, texts, protected_attributes, unprivileged_groups, "unprivileged");
  const nb::object privileged =
      in_groups(df, texts, protected_attributes, privileged_groups, "privileged");
  const nb::object when = functions().attr("when");
  const nb::object sum = functions().attr("sum");
  // A conditional within a conditional picks the rows that a conjunction would, without one more
  // Column operator.
  const nb::object row =
      df.attr("agg")(sum(when(unprivileged, weight)),
                     sum(when(unprivileged, when(favourable, weight))),
                     sum(when(privileged, weight)), sum(when(privileged, when(favourable, weight))))
          .attr("collect")()[0];
  return kernels::parity_difference({.favourable = count_of(row, 1), .rows = count_of(row, 0)},
                                    {.favourable = count_of(row, 3), .rows = count_of(row, 2)});
}

double smoothed_empirical_differential_fairness(Any df, Any protected_attributes, Any label_name,
                                                Any favorable_label, double concentration) {
  require_column(df, label_name, "label");
  nb::list keys;
  for (const nb::object& attribute : elements(protected_attributes)) {
    require_column(df, attribute, "protected attribute");
    keys.append(spark_quoted(attribute));
  }
  TextReadings texts(df);
  const nb::object favourable = equal_to(df, texts, label_name, favorable_label);
  // The keys come back beside the counts: a projection without them would be one more frame to
  // analyse, which costs more than carrying them for any number of groups worth comparing.
  const nb::object counts =
      df.attr("groupBy")(*keys)
          .attr("agg")(functions().attr("count")(functions().attr("lit")(1)),
                       functions().attr("sum")(functions().attr("when")(favourable, 1)))
          .attr("collect")();
  std::vector<kernels::GroupCounts> groups;
  for (const Any row : counts) {
    groups.push_back({.favourable = count_of(row, -1), .rows = count_of(row, -2)});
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
