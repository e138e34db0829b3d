#include "corvane/core/trevask/explanations.hpp"

#include <cstdint>
#include <optional>

namespace corvane::trevask {
namespace {

nb::object shap_type() {
  return imported("corvane.common.utils.constants", "ExplainabilityMetricType")
      .attr("SHAP")
      .attr("value");
}

bool is_mapping(Any value) { return is_instance(value, imported("collections.abc", "Mapping")); }

nb::object explain_table_store(Self job, Any data_source, Any explain_table) {
  return imported("corvane.metrics.explainability.store.gravick", "Gravick")(
      "spark"_a = job.attr("spark"), "data_source"_a = data_source, "data_table"_a = explain_table);
}

nb::object shap_parameters(Any configuration) {
  const nb::object section = value_or(
      configuration.attr("get")("configuration").attr("get")("explainability"), nb::dict());
  return value_or(section.attr("get")("metrics_configuration").attr("get")(shap_type()),
                  nb::dict());
}

/// The kinds of feature values that Spark's JSON reader may read as one, the values of every list
/// of the sample being read as one kind.
struct ValueKinds {
  bool texts = false;
  bool truth_values = false;
  bool fractions = false;
  /// Whole numbers, and whether one lies beyond what a double holds exactly or beyond 64 bits.
  bool whole_numbers = false;
  bool beyond_double = false;
  bool beyond_64_bits = false;
  /// Anything else, a list or a mapping among them.
  bool others = false;

  void add(Any value) {
    if (value.is_none()) return;
    if (PyBool_Check(value.ptr()) != 0) {
      truth_values = true;
    } else if (PyLong_CheckExact(value.ptr()) != 0) {
      whole_numbers = true;
      const std::optional<std::int64_t> number = whole_number_value(value);
      constexpr auto exact = static_cast<std::int64_t>(std::uint64_t{1} << 53U);
      beyond_64_bits = beyond_64_bits || !number;
      beyond_double = beyond_double || !number || *number > exact || *number < -exact;
    } else if (PyFloat_CheckExact(value.ptr()) != 0) {
      fractions = true;
    } else if (PyUnicode_CheckExact(value.ptr()) != 0) {
      texts = true;
    } else {
      others = true;
    }
  }

  /// Whether Spark reads every value back as it is: texts, truth values and numbers that stand
  /// together all become texts, and a whole number beside a fraction a double.
  [[nodiscard]] bool kept() const {
    const bool numbers = whole_numbers || fractions;
    if (others ||
        static_cast<int>(texts) + static_cast<int>(truth_values) + static_cast<int>(numbers) > 1) {
      return false;
    }
    return !beyond_64_bits && !(fractions && beyond_double);
  }
};

/// The feature values of a stored row's explanation, or an invalid object when it holds none.
nb::object feature_values(Any row) {
  const nb::object explanation = row.attr("get")("explanation");
  if (!nb::isinstance<nb::dict>(explanation)) return {};
  nb::object values = explanation.attr("get")("feature_values");
  if (!nb::isinstance<nb::list>(values)) return {};
  return values;
}

/// The sample as the job's output holds it. A row's feature values are of the kinds of the
/// features, texts beside numbers as often as not, and Spark's JSON reader would change such values
/// and the job's own check then fail the run. So, unless Spark keeps every feature value of the
/// sample as it is, each explanation holds the JSON text of its feature values instead, which
/// Spark keeps and `json.loads` reads back exactly; the stored rows stay as they are.
nb::object writable_sample(Any sample) {
  ValueKinds kinds;
  for (const Any row : sample) {
    const nb::object values = feature_values(row);
    if (!values.is_valid()) continue;
    for (const Any value : values) kinds.add(value);
  }
  if (kinds.kept()) return nb::borrow(sample);
  const nb::object dumps = imported("json", "dumps");
  for (const Any row : sample) {
    const nb::object values = feature_values(row);
    if (values.is_valid()) row["explanation"]["feature_values"] = dumps(values);
  }
  return nb::borrow(sample);
}

/// Stores every explanation frame in the explain table; the SHAP entry keeps its global
/// explanation and a sample of the stored rows.
void store_entries(Self job, Any configuration, Any explain_metrics, Any explain_table,
                   nb::dict& response) {
  const nb::object data_source = imported("corvane.common.entity.config", "DataSource")(
      "data_source"_a = configuration.attr("get")("storage"),
      "jdbc_conn_props"_a = configuration.attr("get")("jdbc_connection_properties"));
  const nb::object shap = shap_type();
  const nb::object frame_type = imported("pyspark.sql", "DataFrame");
  nb::object store = nb::none();
  for (const auto& [metric_type, value] : items(explain_metrics)) {
    // Another explainability metric may answer a list; it holds nothing to store.
    if (!is_mapping(value)) continue;
    const nb::object explanations = value.attr("get")("explanations");
    if (is_instance(explanations, frame_type)) {
      store = explain_table_store(job, data_source, explain_table);
      store.attr("store_explanations")(explanations);
    }
    if (!equals(metric_type, shap)) continue;
    const nb::object parameters = shap_parameters(configuration);
    nb::dict entry;
    entry["global_explanation"] = value.attr("get")("global_explanation").attr("value");
    if (store.is_none()) store = explain_table_store(job, data_source, explain_table);
    entry["explanations"] = writable_sample(store.attr("get_explanations")(
        "count"_a = parameters.attr("get")("result_sample_size", 1000)));
    response[metric_type] = entry;
  }
}

/// Computes the SHAP rows, which fills the accumulator, and keeps only the global explanation.
void reduce_entries(Any explain_metrics, nb::dict& response) {
  const nb::object shap = shap_type();
  for (const auto& [metric_type, value] : items(explain_metrics)) {
    if (!equals(metric_type, shap) || !is_mapping(value)) continue;
    value.attr("get")("explanations").attr("count")();
    nb::dict entry;
    entry["global_explanation"] = value.attr("get")("global_explanation").attr("value");
    response[metric_type] = entry;
  }
}

}  // namespace

void store_update_explanations(Self job, Any metrics_result, Any configuration) {
  const nb::object explain_metrics =
      metrics_result.attr("get")("metrics_result").attr("get")("explainability");
  nb::dict response;
  if (!truthy(explain_metrics)) return;
  const nb::object explain_table = imported("corvane.common.entity.config", "DataTable")(
      "tables"_a = configuration.attr("get")("tables"), "table_type"_a = "explain");
  if (truthy(explain_table.attr("db")) && truthy(explain_table.attr("table"))) {
    store_entries(job, configuration, explain_metrics, explain_table, response);
  } else {
    reduce_entries(explain_metrics, response);
  }
  metrics_result["metrics_result"]["explainability"] = response;
}

}  // namespace corvane::trevask
