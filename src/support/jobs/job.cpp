/*
 * Wraps a batch job's own work in shared steps, reaching the Python job through its attributes.
 * `with_inputs` calls `begin`, hands the result to the work and releases the training table
 * afterwards. The end banner and the failure record are separate calls, which `with_inputs` does
 * not make. `define_job` registers the class whose `run_job` is the given body.
 */
#include "support/jobs/job.hpp"

namespace corvane::jobs {
namespace {

constexpr const char* kBase = "haldrex.joblib.jobs.kesp_spark_job";
constexpr const char* kParameters = "haldrex.joblib.utils.param_utils";

}  // namespace

void log(Self job, Any text) { job.attr("logger").attr("info")(text); }

void log(Self job, std::string_view text) { log(job, nb::str(text.data(), text.size())); }

std::string banner(std::string_view title) {
  return std::string(23, '#') + " " + std::string(title) + " " + std::string(40, '#');
}

Inputs begin(Self job, const Kind& kind) {
  const nb::object arguments = job.attr("arguments");
  const nb::object metric_configuration = arguments.attr("get")("metric_configuration");
  // Comes first because the table read below takes its prediction, probability and timestamp
  // columns from this configuration.
  if (!truthy(metric_configuration)) {
    raise(PyExc_Exception,
          "The metric configuration for computing metrics is missing in the argument");
  }
  log(job, banner(kind.start_title));
  const nb::object tables = imported(kParameters, "get")(arguments, "tables");
  return {.metric_configuration = metric_configuration,
          .tables = tables,
          .data = read_training_table(job, tables, metric_configuration, kind.read)};
}

void with_inputs(Self job, const Kind& kind, const std::function<void(const Inputs&)>& work) {
  // Stands outside the `try_finally`: when `begin` fails there is no frame to unpersist here, as
  // `read_training_table` releases its own after a failed read.
  const Inputs inputs = begin(job, kind);
  try_finally([&] { work(inputs); }, [&] { inputs.data.attr("unpersist")(); });
}

void end(Self job, const Kind& kind) { log(job, banner(kind.end_title)); }

void record_failure(Self job, Any error) {
  log(job, formatted("Exception {} ", error));
  job.attr("save_exception_trace")(nb::str(error));
}

nb::object output_path(Self job, const char* suffix) {
  return job.attr("arguments").attr("get")("output_file_path") + nb::str(suffix);
}

void define_job(Module& m, const char* name, const char* doc, const char* run_doc, Body run_job) {
  m.loads({"corvane.common.entity.config", "corvane.core.stavrock", kBase,
           "haldrex.joblib.utils.db_utils", kParameters, "haldrex.joblib.utils.constants"});
  m.define_class(name, doc, {imported(kBase, "KespBaseJob")})
      .method("run_job", run_doc, std::move(run_job));
}

}  // namespace corvane::jobs
