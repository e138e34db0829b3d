// A scoring function's answer, read once for every explainer that calls one.
//
// The caller's model answers the pair (predictions, probabilities) in whatever its library gives:
// lists, tuples, NumPy arrays, SciPy sparse matrices, pandas series or data frames, a series of
// vectors, nullable or Arrow columns, generators. Each explainer reads one or both items of it;
// they all read them here, so that a data frame of probabilities reads as its rows, a one-column
// frame of predictions as its column, a gap among the predictions as None whatever marks it, and
// what no explainer can use is refused with the form or shape it has and what the problem type
// reads.
#pragma once

#include <cstddef>

#include "bind/bind.hpp"

namespace corvane::explainers {

/// How an explainer reads the pair.
struct AnswerReading {
  /// What the explainer scored, in the plural: "texts", "images", "rows".
  const char* scored;
  /// Kernel SHAP reads one item by the problem type: a regression's predictions, one number a row,
  /// or the others' probabilities, one vector of them a row or one probability a row. The other
  /// item may be anything. Otherwise both are read: the predictions (none, or one value a row) and
  /// one vector of class probabilities a row.
  bool by_problem_type = false;
  /// Whether predictions must number the rows scored; where they need not, an explainer learns no
  /// labels from a batch whose predictions do not.
  bool counted_predictions = false;
  /// The anomaly explainer reads the predictions alone, as numbers, whatever the problem type:
  /// those of the pair, or the answer itself where it holds one number a row, as such a model has
  /// always answered.
  bool bare_predictions = false;
  /// How many classes the row's own probability vector holds, where the explanation is of its
  /// classes: an answer of fewer has no probability for some of them. 0 reads any number.
  std::size_t row_classes = 0;
};

/// The items that an explainer reads: NumPy arrays, or none where an item is not read or the
/// predictions were not given.
struct ScoringAnswer {
  /// One value a row, in the kind the caller's answer gives (labels may be texts). A gap (None,
  /// NaN, pandas' NA or NaT) is None, in an array of objects.
  nb::object predictions;
  /// Real numbers, (rows, classes); under kernel SHAP also one probability a row, (rows,).
  nb::object probabilities;
};

/// The answer of the scoring function for `rows` rows scored under the configuration `config`. An
/// answer that is no pair, an item of another shape, or one that does not hold numbers where
/// numbers are read is a `ValueError` or `TypeError` that gives its shape or value and says what
/// the configuration's problem type reads.
ScoringAnswer read_answer(Any answer, Any config, std::size_t rows, const AnswerReading& reading);

/// The classes that predictions name, as plain values in ascending order, each once. A gap names
/// none: the explainers' library explains a row by its probabilities alone, so a prediction that
/// the model could not give leaves the classes as the others name them.
nb::list classes_of(Any predictions);

}  // namespace corvane::explainers
