// The metric-evaluation job: reads the training table, evaluates the configured metrics in job
// mode, stores the explanations and writes the result as a JSON output directory.
//
// A failed evaluation is recorded and the run goes on to write what there is: statuses STARTED,
// FAILED, FINISHED, of which the platform keeps FAILED as the run's status. An entry of the result
// that cannot be written is recorded alike, and the output keeps the others. A failure before the
// evaluation (the arguments, the training table) or in writing the output ends the run instead.
// The table is read whole before the evaluation, since a metric may answer a failure of its own
// as a value, and a table that was never read must not finish as a result.
#include "corvane/core/trevask/explanations.hpp"
#include "corvane/core/trevask/output.hpp"
#include "support/jobs/job.hpp"

namespace corvane::trevask {
namespace {

constexpr jobs::Kind kind{
    .start_title = "Trevask - Start",
    .end_title = "Trevask - End",
    .read = {.found_line = "Found Training data connection info for computing metrics",
             .filter_prediction = true,
             .pass_bounds = false}};

/// The metric configuration, with the job's storage, connection and tables beside it for the
/// explanation store.
nb::dict run_configuration(Self self, const jobs::Inputs& inputs) {
  nb::dict configuration;
  configuration["configuration"] = inputs.metric_configuration;
  configuration["storage"] =
      imported("haldrex.joblib.utils.param_utils", "get")(self.attr("arguments"), "storage");
  configuration["jdbc_connection_properties"] = self.attr("jdbc_connection_properties");
  configuration["tables"] = inputs.tables;
  return configuration;
}

struct Evaluation {
  /// None when `evaluate` failed, its answer as the explanation storing left it otherwise.
  nb::object metrics_result = nb::none();
  bool failed = false;
};

/// The evaluation result as far as the evaluation came. A failure is recorded, not raised.
Evaluation evaluated(Self self, Any configuration, Any data) {
  Evaluation evaluation;
  nb::object& metrics_result = evaluation.metrics_result;
  try_except(
      [&] {
        const nb::object manager = imported("corvane.core.stavrock", "MetricManager")();
        metrics_result = manager.attr("evaluate")(
            self.attr("spark"), configuration, data, "metric_aggregator"_a = nb::none(),
            "is_job"_a = true,
            "data_file_path"_a = self.attr("arguments").attr("get")("data_file_path"));
        store_update_explanations(self, metrics_result, configuration);
        jobs::log(self, "Finished Executing Metric Evaluator Job for computing metrics.");
      },
      [&](Any error) {
        evaluation.failed = true;
        self.attr("save_status")("FAILED");
        jobs::record_failure(self, error);
      });
  return evaluation;
}

/// The output's text, which keeps every entry that it can hold as it is. An entry left out fails a
/// run that had succeeded, named with its reason; after a failed evaluation, whose storing of
/// explanations can leave data frames and accumulators behind, it is only logged.
nb::object output_text(Self self, const Evaluation& evaluation) {
  const Output output = json_text(self, evaluation.metrics_result);
  if (!evaluation.failed && !output.left_out.empty()) {
    nb::list reasons;
    for (const LeftOut& entry : output.left_out) reasons.append(entry.reason);
    self.attr("save_status")("FAILED");
    jobs::record_failure(self, nb::str("; ").attr("join")(reasons));
  }
  return output.text;
}

void run_job(Self self) {
  jobs::log(self, "Start Executing Metric Evaluator Job for computing metrics");
  self.attr("save_status")("STARTED");
  jobs::with_inputs(self, kind, [&](const jobs::Inputs& inputs) {
    const nb::dict configuration = run_configuration(self, inputs);
    const Evaluation evaluation = evaluated(self, configuration, inputs.data);
    const nb::object output = jobs::output_path(self, "/output.json");
    jobs::log(self, formatted("Saving metrics output data to file {}", output));
    save_metric_data(self, output_text(self, evaluation), output);
    self.attr("save_status")("FINISHED");
    jobs::end(self, kind);
  });
}

}  // namespace
}  // namespace corvane::trevask

CORVANE_MODULE(trevask, m, "The metric-evaluation batch job.") {
  using namespace corvane;
  m.loads({"pyspark.sql", "corvane.common.utils.constants",
           "corvane.metrics.explainability.store.gravick", "json"});
  jobs::define_job(m, "Trevask", "Evaluates the configured metrics on a training table, as a job.",
                   "Reads the table, evaluates, stores the explanations, writes the output.",
                   trevask::run_job);
}
