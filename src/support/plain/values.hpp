// NumPy's values, date-times and durations as the plain values that a response holds.
//
// The explainers' responses go into JSON, so each of these becomes a Python number, text, a list
// or none that says what it holds: NumPy's scalars the numbers they hold, arrays lists, date-times
// and durations of every unit ISO text (NumPy's own conversion would answer bare counts for some
// units, and pandas' cuts or refuses the units it does not hold), NaT none. What has no such form
// is a `ValueError` that names it, never a value JSON refuses nor one that says something else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bind/bind.hpp"
#include "kernels/times/iso_text.hpp"

namespace corvane::plain {

/// What a NumPy scalar holds, told apart here for every road that reads a caller's value. Each
/// road then makes of it what it needs: a response's plain value, a JSON cell, a Spark literal.
enum class Holding {
  none,       ///< no NumPy scalar: the value is the caller's own
  python,     ///< a Python number, truth value, text or bytes: what NumPy's `item()` answers
  wide_real,  ///< a long double, for which `item()` answers the scalar itself
  moment,     ///< a `datetime64` of any unit, NaT among them
  duration,   ///< a `timedelta64` of any unit, NaT among them
  other,      ///< a scalar that has no Python value, such as a complex long double
};

/// A value as the reader tells it: for `Holding::python` the Python value held, otherwise the
/// value itself. `item()` is never asked of a time, whose answer depends on its unit (a
/// `datetime64` of nanoseconds answers a bare count, one of days a date).
struct Scalar {
  Holding holding;
  nb::object value;
};
Scalar numpy_scalar(Any value);

/// A NumPy moment or duration of any unit as Python's `datetime` or `timedelta` of the same value,
/// the kinds of time that Spark's literals and cells take; none for NaT and for a time that those
/// kinds cannot hold, finer than a microsecond or beyond their years, which equals no cell. A
/// duration of months or years, whose length the calendar decides, is a `ValueError`.
std::optional<nb::object> held_time(Any value);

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

/// The cells of a pandas column that Arrow holds as date-times, dates, times of day or durations,
/// at the top or inside dictionaries, lists, structs and maps. pandas hands them out as Python's
/// or its own values, which cut nanoseconds from a time of day and cannot hold years beyond 9999
/// (or beyond 2262 in nanoseconds), so they are read here as the counts Arrow keeps and written
/// as NumPy's cells of the same value are: a date-time or a duration its ISO text, a date the
/// date of that text and a time of day its time. A date-time in a zone is the zone's wall-clock
/// time with its offset, as pandas writes one. A time is written alike at every depth.
class ArrowTimes {
 public:
  /// The reading of `column`; none when it is no Arrow column that holds times.
  static std::optional<ArrowTimes> of(Any column);

  /// Each cell with every time in it as its count of the type's unit (a list, a mapping of a
  /// struct's fields, a list of a map's pairs where the cell is one); none for a null.
  [[nodiscard]] nb::list counts() const;

  /// The plain value of one of those cells: its times as their text, the rest as Arrow's Python
  /// values. A count that its type gives no text (a time of day beyond one day, a date of
  /// milliseconds that are no whole days, a date-time of a zone outside the years 1 to 9999, in
  /// which alone Python knows a zone's offsets) is a `ValueError` that says why.
  [[nodiscard]] nb::object cell(Any counts) const;

  /// How the cells of one Arrow type are read: a time, or a nesting with a time somewhere inside.
  struct Reading;

 private:
  ArrowTimes(std::shared_ptr<const Reading> reading, nb::object array);

  std::shared_ptr<const Reading> reading_;
  nb::object array_;
};

}  // namespace corvane::plain
