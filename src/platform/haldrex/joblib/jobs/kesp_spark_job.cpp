// The job base: a job's arguments, Spark session, database settings, logger and status file.
//
// The status file is replaced, never rewritten in place, so a reader sees either the old report
// or the new one. A run that has failed stays failed, whatever is reported after it.
#include <filesystem>
#include <fstream>

#include "bind/bind.hpp"
#include "support/jobs/jdbc.hpp"

namespace corvane {
namespace {

constexpr int info_level = 20;
constexpr const char* job_logger_name = "haldrex.joblib";

// Python's `basicConfig` does nothing when the root logger already has handlers, so the level is
// also set on the named logger; without that, a stricter root level would drop the job's
// information lines.
void init_logger(Self self, Any connection) {
  self.attr("connection") = connection;
  const nb::object logging = imported("logging");
  logging.attr("basicConfig")("format"_a = "%(message)s", "level"_a = info_level);
  logging.attr("getLogger")(job_logger_name).attr("setLevel")(info_level);
}

void log_info(Self self, Any msg) {
  // The redacted text is passed as the message with no further arguments, so logging leaves any
  // percent signs in it as they are.
  const std::string text = jdbc::redacted(self.attr("connection"), text_of(msg));
  imported("logging").attr("getLogger")(job_logger_name).attr("info")(text);
}

// Storage that is not a dict, or has no "type", counts as "jdbc"; any other value of "type" is
// passed on unchecked.
nb::object location_of(Any storage) {
  const nb::object type =
      nb::isinstance<nb::dict>(storage) ? storage.attr("get")("type") : nb::none();
  return type.is_none() ? nb::str("jdbc") : type;
}

// The arguments are checked before a Spark session is looked up or started. The connection
// properties must be set before the logger, which is built from them.
void init(Self self, Any arguments, Any spark) {
  if (!nb::isinstance<nb::dict>(arguments)) {
    raise(PyExc_ValueError, "arguments must be a mapping of job arguments, not {}",
          kind_name(arguments));
  }
  const nb::object storage = arguments.attr("get")("storage");
  self.attr("arguments") = arguments;
  self.attr("jdbc_connection_properties") = jdbc::connection_of_storage(storage);
  self.attr("location_type") = location_of(storage);
  self.attr("logger") = imported("haldrex.joblib.jobs.kesp_spark_job",
                                 "JobLogger")(self.attr("jdbc_connection_properties"));
  // `getOrCreate` may hand back a session that is already running; the application name is that of
  // the object's own class, so a subclass appears under its own name.
  self.attr("spark") = spark.is_none() ? imported("pyspark.sql", "SparkSession")
                                             .attr("builder")
                                             .attr("appName")(self.type().attr("__name__"))
                                             .attr("getOrCreate")()
                                       : nb::borrow(spark);
  self.attr("sc") = self.attr("spark").attr("sparkContext");
  self.attr("status_report") =
      dict_of({{"status", nb::none()}, {"history", nb::list()}, {"exception", nb::none()}});
}

void run_job(Self /*self*/) {}

/// `<output_file_path>/status.json`, or nothing when the job has no output path.
void write_report(Self self) {
  const nb::object output = self.attr("arguments").attr("get")("output_file_path");
  if (output.is_none() || !truthy(output)) return;
  std::string folder = to_utf8(builtin("str")(output));
  if (folder.starts_with("file://")) folder.erase(0, std::string_view("file://").size());
  // The file system would read the path only up to a NUL, and write somewhere else.
  if (folder.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "output_file_path must not hold a NUL character: {!r}", output);
  }
  const std::filesystem::path target = std::filesystem::path(folder) / "status.json";
  std::filesystem::create_directories(target.parent_path());
  // The report is serialised before any file is opened, so a status that JSON cannot express
  // raises while the earlier report is still intact.
  const std::string text = to_utf8(imported("json", "dumps")(self.attr("status_report")));
  // The draft sits beside the target because a rename cannot cross file systems.
  const std::filesystem::path draft = target.string() + ".partial";
  {
    // The inner block closes the stream before the rename, and truncation discards a draft left by
    // an interrupted run. A failed flush raises here, so an incomplete draft never replaces the
    // report.
    std::ofstream file(draft, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) raise(PyExc_OSError, "cannot write the status file {}", draft.string());
  }
  std::filesystem::rename(draft, target);
}

void save_status(Self self, Any status) {
  const nb::object report = self.attr("status_report");
  report["history"].attr("append")(status);
  // After STARTED, FAILED, FINISHED the history holds all three, while "status" is still FAILED.
  if (!equals(report["status"], nb::str("FAILED"))) report["status"] = status;
  write_report(self);
}

// A later trace replaces the earlier one. Neither "status" nor "history" changes here, so a
// failure has to be recorded through `save_status` as well.
void save_exception_trace(Self self, Any trace) {
  const std::string text = jdbc::redacted(self.attr("jdbc_connection_properties"), text_of(trace));
  self.attr("status_report")["exception"] = text;
  write_report(self);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(kesp_spark_job, m, "The base of the platform's Spark jobs.") {
  using namespace corvane;
  m.loads({"json", "logging", "pyspark.sql"});
  // The job's `init` looks this class up by module and name, so renaming it here means changing
  // that lookup too.
  m.define_class("JobLogger", "Writes a job's log lines as plain text, without its password.")
      .method("__init__", "A logger that hides the connection's password.", init_logger,
              {"connection"})
      .method("info", "Writes one line at the information level.", log_info, {"msg"});
  m.define_class("KespBaseJob", "A Spark job: the platform creates it, then calls `run_job`.",
                 {imported("abc", "ABC")})
      .method("__init__", "Reads the arguments and uses `spark`, or gets or creates a session.",
              init, {"arguments", {"spark", nb::none()}})
      .abstract_method("run_job", "The job's work.", run_job)
      .method("save_status", "Records a status in <output_file_path>/status.json.", save_status,
              {"status"})
      .method("save_exception_trace", "Records the text of the run's failure.",
              save_exception_trace, {"trace"});
}
