// The transformer-fitting job: reads the training table, fits the configured fairness transformer
// and keeps it as a pickle file below the job's output path.
//
// The file is written beside its final name and then renamed over it, so a failed write leaves the
// transformer of an earlier run in place instead of a truncated file.
#include "bind/bind.hpp"
#include "support/jobs/training_table.hpp"

namespace corvane {
namespace {

constexpr const char* start_banner =
    "####################### Brakkel - Start ########################################";
constexpr const char* end_banner =
    "####################### Fit Evaluation Job - End ########################################";

void log(Self self, Any text) { self.attr("logger").attr("info")(text); }

nb::object get_data(Self self, Any tables, Any metric_configuration) {
  return jobs::read_training_table(
      self, tables, metric_configuration,
      {.found_line = "Found Training data connection info to fit transformer",
       .filter_prediction = false,
       .pass_bounds = true});
}

nb::object output_path(Self self, const char* suffix) {
  return self.attr("arguments").attr("get")("output_file_path") + nb::str(suffix);
}

void save_transformer(Any transformer, Any path) {
  const nb::object os = imported("os");
  const nb::object draft = path + nb::str(".partial");
  try_except(
      PyExc_BaseException,
      [&] {
        const nb::object file = builtin("open")(draft, "wb");
        try_finally([&] { imported("pickle", "dump")(transformer, file); },
                    [&] { file.attr("close")(); });
        os.attr("replace")(draft, path);
      },
      [&](Any error) {
        try_except([&] { os.attr("remove")(draft); }, [](Any /*missing*/) {});
        raise(error);
      });
}

void run_job(Self self) {
  log(self, nb::str("Start running brakkel"));
  const nb::object arguments = self.attr("arguments");
  const nb::object metric_configuration = arguments.attr("get")("metric_configuration");
  if (!truthy(metric_configuration)) {
    raise(PyExc_Exception,
          "The metric configuration for computing metrics is missing in the argument");
  }
  nb::dict configuration;
  configuration["configuration"] = metric_configuration;
  log(self, nb::str(start_banner));
  const nb::object tables =
      imported("haldrex.joblib.utils.param_utils", "get")(arguments, "tables");
  const nb::object data = get_data(self, tables, metric_configuration);

  nb::object transformer = nb::none();
  try_except(
      [&] {
        const nb::object manager = imported("corvane.core.stavrock", "MetricManager")();
        const nb::object checkpoint_dir = output_path(self, "/sparkCheckpoints");
        transformer = manager.attr("fit_transformer")(self.attr("spark"), configuration, data,
                                                      "checkpoint_dir"_a = checkpoint_dir);
      },
      [&](Any error) {
        log(self, formatted("Exception {} ", error));
        self.attr("save_exception_trace")(nb::str(error));
        raise(error);
      });

  if (!transformer.is_none()) {
    const nb::object path = output_path(self, "/transformer.pkl");
    log(self, formatted("Saving fitted transformer as {}", path));
    save_transformer(transformer, path);
  } else {
    log(self, nb::str("Fail to fit transformer"));
  }
  log(self, nb::str(end_banner));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(brakkel, m, "The transformer-fitting batch job.") {
  using namespace corvane;
  m.loads({"os", "pickle", "corvane.common.entity.config", "haldrex.joblib.jobs.kesp_spark_job",
           "haldrex.joblib.utils.db_utils", "haldrex.joblib.utils.param_utils",
           "haldrex.joblib.utils.constants", "corvane.core.stavrock"});
  m.define_class("Brakkel",
                 "Fits the configured fairness transformer on a training table, as a job.",
                 {imported("haldrex.joblib.jobs.kesp_spark_job", "KespBaseJob")})
      .method("run_job", "Reads the table, fits the transformer and writes it to transformer.pkl.",
              run_job);
}
