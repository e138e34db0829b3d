// The evaluation job's output: the evaluation result as one JSON text, written by Spark as a JSON
// output directory of one partition.
//
// NumPy's scalars and arrays, which a user's metric may well answer, are written as the numbers and
// lists they hold; a long double as the double that holds its value. Date-times and durations are
// not written, whatever their kind or unit, NaT too: JSON has no form for them, and NumPy would
// answer some units as bare integers. Keys are written as the text JSON makes of them, so two keys
// that meet there (1 and "1") cannot both be held, nor can two that differ in case alone, which
// Spark's reader of the output's files takes for one. What holds no value at all, a mapping without
// entries or with only such entries, is left out under a key, where Spark's JSON reader drops it;
// in a list an empty mapping stays. Nesting deeper than Spark's reader can take is refused before
// Spark sees it, as its overflowing stack would end the driver.
//
// Spark's JSON reader and writer have their own rules (a key that is the empty text and a list of
// mixed kinds do not come back as they went in), so the text is read as the writer will read it
// and what Spark would write is compared with it: key order and 1 against 1.0 make no difference,
// and non-finite numbers become Spark's texts NaN, Infinity and -Infinity. The writer keeps a null
// under a key (its default would leave the key out), so every key of the result is read back; the
// null keys that the reader adds so that the mappings of a list share their keys are no
// difference. Where the writer would write an empty mapping, what is written is read back too.
// What would be lost or changed fails a run that had succeeded, rather than being dropped from an
// output that would then pass for the whole result. Only after a failed evaluation, whose storing
// of explanations can leave data frames and accumulators behind, is it left out instead, all that
// one comparison finds at once, so that the other groups' results are still written.
#pragma once

#include "bind/bind.hpp"

namespace corvane::trevask {

/// What the output does with a value that JSON cannot hold.
enum class Unwritable {
  /// A `ValueError` that names the entry and the kind of the value or key, or what Spark would
  /// make of it.
  refuse,
  /// The entry is left out and its path logged through the job's logger.
  leave_out,
};

/// The JSON text of `metrics_result`, "null" for none, checked against what Spark would write of
/// it.
nb::object json_text(Self job, Any metrics_result, Unwritable unwritable);

/// Writes `json_data` through Spark's JSON reader and writer to the directory `path`, replacing
/// what it held.
void save_metric_data(Self job, Any json_data, Any path);

}  // namespace corvane::trevask
