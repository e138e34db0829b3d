// The evaluation job's output: the evaluation result as one JSON text, written by Spark as a JSON
// output directory of one partition.
//
// What the output cannot hold is left out rather than costing the other groups' results: a data
// frame or an accumulator left behind by a failed storing, and an empty mapping, which Spark's JSON
// writer refuses.
#pragma once

#include "bind/bind.hpp"

namespace corvane::trevask {

/// The JSON text of `metrics_result`, "null" for none, without the entries that the output cannot
/// hold; the path of each entry left out is logged through `job`'s logger.
nb::object json_text(Self job, Any metrics_result);

/// Writes `json_data` through Spark's JSON reader and writer to the directory `path`, replacing
/// what it held.
void save_metric_data(Self job, Any json_data, Any path);

}  // namespace corvane::trevask
