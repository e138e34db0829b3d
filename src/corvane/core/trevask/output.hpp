// The evaluation job's output: the evaluation result as one JSON text, written by Spark as a JSON
// output directory of one partition.
//
// NumPy's scalars and arrays, which a user's metric may well answer, are written as the numbers and
// lists they hold; a long double as the double that holds its value. pandas' missing value is
// written as NaN is, as null. Date-times and durations are
// not written, whatever their kind or unit, NaT too: JSON has no form for them, and NumPy would
// answer some units as bare integers. Keys are written as the text JSON makes of them, so two keys
// that meet there (1 and "1") cannot both be held. Unless the session's `spark.sql.caseSensitive`
// is on, neither can two that differ in case alone, as the JVM folds case: Spark's reader of the
// output's files takes them for one and refuses the file. What holds no value at all, a mapping
// without entries or with only such entries, is left out under a key, where Spark's JSON reader
// drops it; in a list an empty mapping stays. Nesting deeper than Spark's reader can take is left
// out before Spark sees it, as its overflowing stack would end the driver.
//
// Spark's JSON reader and writer have their own rules (a key that is the empty text and a list of
// mixed kinds do not come back as they went in), so the text is read as the writer will read it
// and what Spark would write is compared with it: key order and 1 against 1.0 make no difference.
// A number that is not finite is one: Spark's writer has no form for it but the quoted texts NaN,
// Infinity and -Infinity, which its reader of the files reads back as text, and the other numbers
// of its list with it. The writer keeps a null under a key (its default would leave the key out),
// so every key of the result is read back; the null keys that the reader adds so that the mappings
// of a list share their keys are no difference. Where the writer would write an empty mapping,
// what is written is read back too.
//
// Every entry that would be lost or changed is left out, all that one comparison finds at once,
// and named with its reason, so that one entry costs no result beside it; the job fails a run that
// had succeeded for them.
#pragma once

#include <vector>

#include "bind/bind.hpp"

namespace corvane::trevask {

/// An entry that the output leaves out: its path in the result, and why.
struct LeftOut {
  nb::object path;
  nb::object reason;
};

/// The output's JSON text, "null" when nothing of the result is kept, and what it leaves out.
struct Output {
  nb::object text;
  std::vector<LeftOut> left_out;
};

/// The JSON text of `metrics_result` as Spark would write it and read it back, each entry that it
/// would not leaving out and logged through the job's logger.
Output json_text(Self job, Any metrics_result);

/// Writes `json_data` through Spark's JSON reader and writer to the directory `path`, replacing
/// what it held.
void save_metric_data(Self job, Any json_data, Any path);

}  // namespace corvane::trevask
