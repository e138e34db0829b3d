#include "corvane/core/trevask/explanations.hpp"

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

/// The feature values of a stored row's explanation, or an invalid object when it holds none.
nb::object feature_values(Any row) {
  const nb::object explanation = row.attr("get")("explanation");
  if (!nb::isinstance<nb::dict>(explanation)) return {};
  nb::object values = explanation.attr("get")("feature_values");
  if (!nb::isinstance<nb::list>(values)) return {};
  return values;
}

/// The sample as the job's output holds it: each explanation holds the JSON text of its feature
/// values, which `json.loads` reads back exactly, in every run. A row's values are of the kinds of
/// the features, texts beside numbers and gaps as NaN as often as not, and Spark's JSON writer
/// would write a NaN as text and its reader then read the whole list as texts; a list in some runs
/// and a text in others would give one job's outputs two schemas. The stored rows stay as they are.
nb::object writable_sample(Any sample) {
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
