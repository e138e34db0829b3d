// What the LIME explainers of text and of images share: their one feature column, their counts,
// the meta values handed to the caller's model, the classes to explain and the error entry of a
// row whose explanation failed.
#pragma once

#include <functional>

#include "bind/bind.hpp"

namespace corvane::lime {

/// Whether the configuration asks for LIME on the input kind named by `input_type`.
bool supports(Self self, const char* input_type);

/// The one feature column of the configuration.
nb::object single_feature(Any config);

/// The "lime" parameter block, an empty mapping when it is missing or empty.
nb::object parameter_block(Any config);

/// A count as configured: the default for an empty value, otherwise the size of its integer.
nb::object count_or(Any value, std::int64_t fallback);

/// A one-row frame of the row's meta values, or none without meta fields.
nb::object meta_values(Any config, Any data_row);

/// The row's probability cell as a list, reading JSON text; none for an empty cell.
nb::object probability_vector(Any cell);

/// How many classes the row's probability cell holds, read as `probability_vector` reads it; 0 for
/// an empty cell.
std::size_t class_count(Any cell);

/// The positions at which the probabilities reach their largest value, in ascending order.
nb::list max_positions(Any probabilities);

/// `max(values)` with Python's rule: a later element replaces the maximum only when greater.
nb::object largest(Any values);

/// A probability rounded to two decimal places, as a plain float: Python's rounding of the exact
/// value that the number holds, whatever holds it. NumPy's own rounding of its numbers scales by
/// 100 first (0.525 gives 0.53 as a float, 0.52 as a NumPy number), and a float32 stays a float32.
nb::object rounded_probability(Any value);

/// The columns that a row's explanation reads, each once, in this order: the features, the
/// prediction and probability columns that are configured, the meta fields. A meta field may also
/// be a feature or the prediction: the row holds its one value.
nb::list row_columns(Any config);

/// A new frame like `frame` whose column `column` holds `values`. Assigning into a frame from
/// native code would look to pandas like chained assignment.
nb::object with_column(Any frame, Any column, Any values);

/// The answer of a row whose explanation failed with `error`: a `LimeExplanation` with its error.
nb::object error_explanation(Any error);

/// A row's answer as the response schema named `schema` dumps it: the explanation that `explain`
/// makes, or the row's error entry when it fails. A failure ends that row alone.
nb::object answer_of(const char* schema, const std::function<nb::object()>& explain);

}  // namespace corvane::lime
