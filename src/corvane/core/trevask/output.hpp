// The evaluation job's output: the evaluation result as one JSON text, written by Spark as a JSON
// output directory of one partition.
//
// NumPy's scalars and arrays, which a user's metric may well answer, are written as the numbers and
// lists they hold. An empty mapping, which Spark's JSON writer refuses, is left out. Anything else
// that JSON cannot hold fails a run that had succeeded, rather than being dropped from an output
// that would then pass for the whole result. Only after a failed evaluation, whose storing of
// explanations can leave data frames and accumulators behind, is it left out instead, so that the
// other groups' results are still written.
#pragma once

#include "bind/bind.hpp"

namespace corvane::trevask {

/// What the output does with a value that JSON cannot hold.
enum class Unwritable {
  /// A `ValueError` that names the entry and the kind of the value or key.
  refuse,
  /// The entry is left out and its path logged through the job's logger.
  leave_out,
};

/// The JSON text of `metrics_result`, "null" for none.
nb::object json_text(Self job, Any metrics_result, Unwritable unwritable);

/// Writes `json_data` through Spark's JSON reader and writer to the directory `path`, replacing
/// what it held.
void save_metric_data(Self job, Any json_data, Any path);

}  // namespace corvane::trevask
