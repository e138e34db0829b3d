// Reading a batch job's training table, the step that both batch jobs take before they call the
// entry class. The two jobs differ only in what `TrainingRead` says.
#pragma once

#include "bind/bind.hpp"

namespace corvane::jobs {

struct TrainingRead {
  /// The first log line, which names the job's purpose.
  const char* found_line;
  /// Drop the rows without a prediction (the evaluation job).
  bool filter_prediction;
  /// Hand the table's partition bounds to the reader (the fitting job).
  bool pass_bounds;
};

/// The training table of `tables` as a Spark data frame, read through the platform's `DbUtils` on
/// behalf of `job`, a `KespBaseJob`. The frame is read whole before it is answered and stays
/// persisted, for the caller to unpersist when its run ends; a row that cannot be read is a
/// `RuntimeError` that names the table and what the database said, and leaves nothing persisted.
nb::object read_training_table(Self job, Any tables, Any metric_configuration,
                               const TrainingRead& how);

}  // namespace corvane::jobs
