// NumPy's values, date-times and durations as the plain values that a response holds.
//
// The explainers' responses go into JSON, so each of these becomes a Python number, text, a list
// or none that says what it holds: NumPy's scalars the numbers they hold, arrays lists, date-times
// and durations of every unit ISO text (NumPy's own conversion would answer bare counts for some
// units, and pandas' cuts or refuses the units it does not hold), NaT none. What has no such form
// is a `ValueError` that names it, never a value JSON refuses nor one that says something else.
#pragma once

#include <cstdint>
#include <optional>

#include "bind/bind.hpp"
#include "kernels/times/iso_text.hpp"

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

/// The cells of a pandas column that Arrow holds as date-times, dates, times of day or durations.
/// pandas hands them out as Python's or its own values, which cut nanoseconds from a time of day
/// and cannot hold years beyond 9999 (or beyond 2262 in nanoseconds), so they are read here as
/// the counts Arrow keeps and written as NumPy's cells of the same value are: a date-time or a
/// duration its ISO text, a date the date of that text and a time of day its time. A date-time
/// in a zone is the zone's wall-clock time with its offset, as pandas writes one.
class ArrowTimes {
 public:
  /// The reading of `column`; none when it is no column of Arrow's times.
  static std::optional<ArrowTimes> of(Any column);

  /// Each cell's count of the type's unit; none for a null.
  [[nodiscard]] nb::list counts() const;

  /// The plain value of one of those counts. A count that its type gives no text (a time of day
  /// beyond one day, a date of milliseconds that are no whole days, a date-time of a zone outside
  /// the years 1 to 9999, in which alone Python knows a zone's offsets) is a `ValueError` that
  /// says why.
  [[nodiscard]] nb::object cell(Any count) const;

 private:
  enum class Kind { instant, date, time_of_day, duration };

  ArrowTimes(Kind kind, kernels::TimeUnit unit, nb::object array, nb::object zone);
  [[nodiscard]] std::int64_t offset_at(std::int64_t count) const;

  Kind kind_;
  kernels::TimeUnit unit_;
  nb::object array_;
  /// The zone of date-times that have one, as pandas reads Arrow's name of it; none otherwise.
  nb::object zone_;
};

}  // namespace corvane::plain
