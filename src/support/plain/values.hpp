// NumPy's values, date-times and durations as the plain values that a response holds.
//
// The explainers' responses go into JSON, so each of these becomes a Python number, text, a list
// or none that says what it holds: NumPy's scalars the numbers they hold, arrays lists, date-times
// and durations of every unit ISO text (NumPy's own conversion would answer bare counts for some
// units, and pandas' cuts or refuses the units it does not hold), NaT none. What has no such form
// is a `ValueError` that names it, never a value JSON refuses nor one that says something else.
#pragma once

#include <optional>

#include "bind/bind.hpp"

namespace corvane::plain {

/// Converts a value that a NumPy value or a date-time holds: an array's elements.
using Converter = nb::object (*)(Any);

/// The plain form of `value` if it is a NumPy scalar or array, or Python's or pandas' date,
/// time, date-time or duration; none for every other value, which is the caller's to convert.
/// Elements of arrays, and the Python values of NumPy's scalars, go through `convert`.
///
/// A long double is the double that holds its value, and one that no double holds is refused, as
/// is a NumPy complex number: JSON numbers are doubles. A duration without a unit is refused too.
std::optional<nb::object> numpy_or_time(Any value, Converter convert);

/// The double that holds the value of a NumPy real number exactly, NaN for NaN; none when no
/// double holds it (a long double beyond a double's range or precision) and for any other value.
/// A long double answers itself for `item()` and `tolist()`, so this is how its value is taken out.
std::optional<double> exact_double(Any number);

}  // namespace corvane::plain
