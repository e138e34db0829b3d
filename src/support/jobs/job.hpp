// What the two batch jobs do alike around their call of the entry class: the log lines that open
// and close a run, the metric configuration and the training table that they read first, the
// record of a failed call and the paths below their output folder; and the job class itself.
//
// `job` below is the running job, a `KespBaseJob` of the platform, whose arguments, logger and
// failure record these steps use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bind/bind.hpp"
#include "support/jobs/training_table.hpp"

namespace corvane::jobs {

/// How a job names itself in the steps that the two jobs share.
struct Kind {
  /// The titles of the banners that open and close the job's log.
  const char* start_title;
  const char* end_title;
  /// How the job reads its training table.
  TrainingRead read;
};

/// What a job has read before it calls the entry class.
struct Inputs {
  /// The job argument "metric_configuration" itself, not a copy: the run configuration holds it.
  nb::object metric_configuration;
  /// The job argument "tables", as the platform's `get` answers it.
  nb::object tables;
  /// The training table, as a Spark data frame.
  nb::object data;
};

/// Writes one line through the job's logger.
void log(Self job, Any text);
void log(Self job, std::string_view text);

/// `title` between 23 and 40 "#", the banner of a job's log.
std::string banner(std::string_view title);

/// Refuses a missing or empty metric configuration, logs the start banner, then reads the tables
/// argument and the training table, whole, into a persisted frame. Nothing is caught: a failure
/// here ends the run.
Inputs begin(Self job, const Kind& kind);

/// `begin`, then `work` on what it read. The training table is unpersisted when the work ends,
/// however it ends, so that no part of a run stays in the session after it.
void with_inputs(Self job, const Kind& kind, const std::function<void(const Inputs&)>& work);

/// Logs the end banner.
void end(Self job, const Kind& kind);

/// Logs "Exception {} " filled with the error's text and records that text as the run's failure.
void record_failure(Self job, Any error);

/// The job argument "output_file_path" followed directly by `suffix`, no separator added or taken
/// away. Without an output path the join fails with a type error.
nb::object output_path(Self job, const char* suffix);

/// Loads the platform modules that a job uses and declares the job class `name`: a `KespBaseJob`
/// whose `run_job` the platform calls.
void define_job(Module& m, const char* name, const char* doc, const char* run_doc, Body run_job);

}  // namespace corvane::jobs
