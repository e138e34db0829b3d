// The input of the tabular contrastive explainer: its columns, its gaps and its categories.
#include "corvane/metrics/explainability/explainers/contrastive/tandrel/tandrel.hpp"
#include "support/contrastive/values.hpp"
#include "support/explainers/explainer.hpp"
#include "support/frames.hpp"

namespace corvane::tandrel {
namespace {

constexpr const char* kControllable = "controllable_features";

/// The columns that the rows need, each once: a meta field may also be a feature.
nb::list prepared_columns(Any config, Any data) {
  auto columns = nb::borrow<nb::list>(builtin("list")(config.attr("features")));
  const auto add = [&columns](Any name) {
    if (!contains(columns, name)) columns.append(name);
  };
  add(config.attr("prediction_column"));
  add(config.attr("probability_column"));
  const nb::object meta = config.attr("meta_fields");
  if (truthy(meta)) {
    for (const Any name : meta) add(name);
  }
  if (contains(data.attr("columns"), kControllable)) add(nb::str(kControllable));
  return columns;
}

/// A key of the counts that is the same category as the value; a missing value finds a missing
/// key, whatever marker each of them uses.
bool known(Any counts, Any value) {
  if (!contrastive::is_missing(value)) return contains(counts, value);
  for (const Any key : counts.attr("keys")()) {
    if (contrastive::is_missing(key)) return true;
  }
  return false;
}

/// The distinct values of a column, as plain Python values where the column holds NumPy ones.
std::vector<nb::object> distinct(Any column) {
  const nb::object values = column.attr("unique")();
  return elements(plain_values(values));
}

}  // namespace

nb::object plain_values(Any values) {
  return has_attribute(values, "tolist") ? values.attr("tolist")() : nb::borrow(values);
}

bool given(Any value) {
  if (value.is_none()) return false;
  if (has_attribute(value, "__len__")) return nb::len(value) > 0;
  return true;
}

nb::object requested_features(Any data_row) {
  nb::object requested = data_row.attr("get")(kControllable);
  if (is_instance(requested, imported("numpy", "ndarray"))) requested = requested.attr("tolist")();
  if (contrastive::is_missing(requested) || !truthy(requested)) return nb::none();
  return requested;
}

nb::object prepare_data(Self self, Any data) {
  const nb::object config = self.attr("config");
  const nb::object stats = self.attr("quarn_stats");
  const nb::object indexes = config.attr("features_indexes");
  explainers::require_frame(data);
  const nb::list columns = prepared_columns(config, data);
  explainers::require_single_columns(data, columns);
  nb::object prepared = data[columns].attr("copy")();
  const nb::object base_values = stats["base_values"];
  nb::dict filled;
  for (const Any name : config.attr("numeric_features")) {
    const nb::object column = prepared[name];
    const nb::object missing = column.attr("isna")();
    if (!truthy(missing.attr("any")())) continue;
    const nb::object base = base_values[indexes[name]];
    // As doubles: a nullable integer column refuses a fractional base value, an Arrow one
    // truncates it.
    const nb::object numbers =
        holds_reals(column.attr("dtype")) ? as_doubles(column) : nb::object(column);
    filled[name] = numbers.attr("where")(missing.attr("__invert__")(), base);
  }
  // One new frame with the filled columns; assigning into the selection would look to pandas like
  // a chained assignment.
  if (nb::len(filled) > 0) prepared = prepared.attr("assign")(**filled);
  const nb::object counts = stats.attr("get")("categorical_counts");
  for (const Any name : config.attr("categorical_features")) {
    const nb::object feature_counts = counts[indexes[name]];
    for (const nb::object& value : distinct(prepared[name])) {
      // A category unseen in training joins the known ones with a count of 1.
      if (!known(feature_counts, value)) feature_counts[value] = 1;
    }
  }
  return prepared;
}

nb::object get_meta_values(Self self, Any data_row) {
  const nb::object meta = self.attr("config").attr("meta_fields");
  if (!truthy(meta)) return nb::none();
  nb::list values;
  for (const Any name : meta) values.append(data_row[name]);
  return imported("pandas", "DataFrame")(list_of({values}), "columns"_a = nb::list(meta));
}

}  // namespace corvane::tandrel
