// The transformer-fitting job: reads the training table, fits the configured fairness transformer
// and keeps it as a pickle file below the job's output path.
//
// The file is written beside its final name and then renamed over it, so a failed write leaves the
// transformer of an earlier run in place instead of a truncated file.
#include "support/jobs/job.hpp"

namespace corvane {
namespace {

constexpr jobs::Kind kind{
    .start_title = "Brakkel - Start",
    .end_title = "Fit Evaluation Job - End",
    .read = {.found_line = "Found Training data connection info to fit transformer",
             .filter_prediction = false,
             .pass_bounds = true}};

/// The fitted transformer; a failure of the fit is recorded, then raised again.
nb::object fitted(Self self, const jobs::Inputs& inputs) {
  return try_except(
      [&] {
        const nb::object manager = imported("corvane.core.stavrock", "MetricManager")();
        const nb::object checkpoint_dir = jobs::output_path(self, "/sparkCheckpoints");
        return manager.attr("fit_transformer")(
            self.attr("spark"), dict_of({{"configuration", inputs.metric_configuration}}),
            inputs.data, "checkpoint_dir"_a = checkpoint_dir);
      },
      [&](Any error) -> nb::object {
        jobs::record_failure(self, error);
        raise(error);
      });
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
  jobs::log(self, "Start running brakkel");
  jobs::with_inputs(self, kind, [&](const jobs::Inputs& inputs) {
    // Only none means that nothing was fitted; a transformer that tests false is kept all the
    // same.
    const nb::object transformer = fitted(self, inputs);
    if (!transformer.is_none()) {
      const nb::object path = jobs::output_path(self, "/transformer.pkl");
      jobs::log(self, formatted("Saving fitted transformer as {}", path));
      save_transformer(transformer, path);
    } else {
      jobs::log(self, "Fail to fit transformer");
    }
    jobs::end(self, kind);
  });
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(brakkel, m, "The transformer-fitting batch job.") {
  using namespace corvane;
  m.loads({"os", "pickle"});
  jobs::define_job(
      m, "Brakkel", "Fits the configured fairness transformer on a training table, as a job.",
      "Reads the table, fits the transformer and writes it to transformer.pkl.", run_job);
}
