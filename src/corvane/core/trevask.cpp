// The metric-evaluation job: reads the training table, evaluates the configured metrics in job
// mode, stores the explanations and writes the result as a JSON output directory.
//
// A failed evaluation is recorded and the run goes on to write what there is: statuses STARTED,
// FAILED, FINISHED, of which the platform keeps FAILED as the run's status. Whatever the output
// cannot hold (a data frame or an accumulator left behind by a failed storing, an empty mapping
// that Spark's JSON writer refuses) is left out rather than costing the other groups' results.
#include "bind/bind.hpp"
#include "support/jobs/training_table.hpp"

namespace corvane {
namespace {

constexpr const char* start_banner =
    "####################### Trevask - Start ########################################";
constexpr const char* end_banner =
    "####################### Trevask - End ########################################";

void log(Self self, Any text) { self.attr("logger").attr("info")(text); }

nb::object get_data(Self self, Any tables, Any metric_configuration) {
  return jobs::read_training_table(
      self, tables, metric_configuration,
      {.found_line = "Found Training data connection info for computing metrics",
       .filter_prediction = true,
       .pass_bounds = false});
}

nb::object shap_type() {
  return imported("corvane.common.utils.constants", "ExplainabilityMetricType")
      .attr("SHAP")
      .attr("value");
}

bool is_mapping(Any value) { return is_instance(value, imported("collections.abc", "Mapping")); }

nb::object explain_table_store(Self self, Any data_source, Any explain_table) {
  return imported("corvane.metrics.explainability.store.gravick", "Gravick")(
      "spark"_a = self.attr("spark"), "data_source"_a = data_source,
      "data_table"_a = explain_table);
}

nb::object shap_parameters(Any configuration) {
  const nb::object section = value_or(
      configuration.attr("get")("configuration").attr("get")("explainability"), nb::dict());
  return value_or(section.attr("get")("metrics_configuration").attr("get")(shap_type()),
                  nb::dict());
}

/// Stores every explanation frame in the explain table; the SHAP entry keeps its global
/// explanation and a sample of the stored rows.
void store_entries(Self self, Any configuration, Any explain_metrics, Any explain_table,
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
      store = explain_table_store(self, data_source, explain_table);
      store.attr("store_explanations")(explanations);
    }
    if (!equals(metric_type, shap)) continue;
    const nb::object parameters = shap_parameters(configuration);
    nb::dict entry;
    entry["global_explanation"] = value.attr("get")("global_explanation").attr("value");
    if (store.is_none()) store = explain_table_store(self, data_source, explain_table);
    entry["explanations"] = store.attr("get_explanations")(
        "count"_a = parameters.attr("get")("result_sample_size", 1000));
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

void store_update_explanations(Self self, Any metrics_result, Any configuration) {
  const nb::object explain_metrics =
      metrics_result.attr("get")("metrics_result").attr("get")("explainability");
  nb::dict response;
  if (!truthy(explain_metrics)) return;
  const nb::object explain_table = imported("corvane.common.entity.config", "DataTable")(
      "tables"_a = configuration.attr("get")("tables"), "table_type"_a = "explain");
  if (truthy(explain_table.attr("db")) && truthy(explain_table.attr("table"))) {
    store_entries(self, configuration, explain_metrics, explain_table, response);
  } else {
    reduce_entries(explain_metrics, response);
  }
  metrics_result["metrics_result"]["explainability"] = response;
}

bool is_plain(Any value) {
  return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
         PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

/// `value` as the output can hold it, or an invalid object when it cannot. JSON holds no data
/// frame or accumulator, and Spark's JSON writer no empty mapping: a mapping keeps the entries
/// that can be held and is itself left out when none is left; a list is kept whole or not at all.
/// The paths of the entries left out are added to `left_out`.
nb::object writable(Any value, const std::string& path, std::vector<std::string>& left_out) {
  const RecursionGuard guard;
  if (is_plain(value)) return nb::borrow(value);
  if (nb::isinstance<nb::dict>(value)) {
    nb::dict kept;
    for (const auto& [key, entry] : items(value)) {
      const std::string entry_path = path + "." + text_of(key);
      const nb::object held = writable(entry, entry_path, left_out);
      if (held.is_valid()) {
        kept[key] = held;
      } else if (!nb::isinstance<nb::dict>(entry)) {
        left_out.push_back(entry_path);
      }
    }
    return kept.empty() ? nb::object() : nb::object(kept);
  }
  if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value)) {
    nb::list kept;
    std::vector<std::string> inner;
    for (const Any element : value) {
      const nb::object held = writable(element, path + "[]", inner);
      if (!held.is_valid()) return {};
      kept.append(held);
    }
    return kept;
  }
  const bool encodes = try_except(
      [&] {
        imported("json", "dumps")(value);
        return true;
      },
      [](Any /*error*/) { return false; });
  return encodes ? nb::borrow(value) : nb::object();
}

nb::object json_text(Self self, Any metrics_result) {
  std::vector<std::string> left_out;
  const nb::object kept = writable(metrics_result, "result", left_out);
  for (const std::string& path : left_out) {
    log(self, formatted("Left out of the output, as JSON cannot hold it: {}", path));
  }
  return imported("json", "dumps")(kept.is_valid() ? kept : nb::none());
}

/// Spark's JSON writer refuses a frame without columns, which is what the text "null" of a run
/// without a result reads as: such a run writes an output of no rows.
void save_metric_data(Self self, Any json_data, Any path) {
  const nb::object texts = self.attr("sc").attr("parallelize")(list_of({json_data}));
  nb::object frame = self.attr("spark").attr("read").attr("json")(texts, "multiLine"_a = true);
  if (nb::len(nb::object(frame.attr("columns"))) == 0) {
    frame = self.attr("spark").attr("createDataFrame")(nb::list(), "metrics_result string");
  }
  frame.attr("coalesce")(1).attr("write").attr("json")(path, "mode"_a = "overwrite");
}

void run_job(Self self) {
  const nb::object arguments = self.attr("arguments");
  log(self, nb::str("Start Executing Metric Evaluator Job for computing metrics"));
  self.attr("save_status")("STARTED");
  const nb::object metric_configuration = arguments.attr("get")("metric_configuration");
  if (!truthy(metric_configuration)) {
    raise(PyExc_Exception,
          "The metric configuration for computing metrics is missing in the argument");
  }
  log(self, nb::str(start_banner));
  const nb::object get = imported("haldrex.joblib.utils.param_utils", "get");
  nb::dict configuration;
  configuration["configuration"] = metric_configuration;
  const nb::object tables = get(arguments, "tables");
  configuration["storage"] = get(arguments, "storage");
  configuration["jdbc_connection_properties"] = self.attr("jdbc_connection_properties");
  configuration["tables"] = tables;
  const nb::object data = get_data(self, tables, metric_configuration);

  nb::object metrics_result = nb::none();
  try_except(
      [&] {
        const nb::object manager = imported("corvane.core.stavrock", "MetricManager")();
        metrics_result = manager.attr("evaluate")(
            self.attr("spark"), configuration, data, "metric_aggregator"_a = nb::none(),
            "is_job"_a = true, "data_file_path"_a = arguments.attr("get")("data_file_path"));
        store_update_explanations(self, metrics_result, configuration);
        log(self, nb::str("Finished Executing Metric Evaluator Job for computing metrics."));
      },
      [&](Any error) {
        self.attr("save_status")("FAILED");
        log(self, formatted("Exception {} ", error));
        self.attr("save_exception_trace")(nb::str(error));
      });

  const nb::object output = arguments.attr("get")("output_file_path") + nb::str("/output.json");
  log(self, formatted("Saving metrics output data to file {}", output));
  save_metric_data(self, json_text(self, metrics_result), output);
  self.attr("save_status")("FINISHED");
  log(self, nb::str(end_banner));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(trevask, m, "The metric-evaluation batch job.") {
  using namespace corvane;
  m.loads({"pyspark.sql", "corvane.common.utils.constants", "corvane.common.entity.config",
           "corvane.core.stavrock", "corvane.metrics.explainability.store.gravick",
           "haldrex.joblib.jobs.kesp_spark_job", "haldrex.joblib.utils.db_utils",
           "haldrex.joblib.utils.param_utils", "haldrex.joblib.utils.constants", "json"});
  m.define_class("Trevask", "Evaluates the configured metrics on a training table, as a job.",
                 {imported("haldrex.joblib.jobs.kesp_spark_job", "KespBaseJob")})
      .method("run_job", "Reads the table, evaluates, stores the explanations, writes the output.",
              run_job);
}
