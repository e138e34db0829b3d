/*
 * Turns NumPy, pandas, Python and Arrow values into plain Python data, with times as text.
 * `numpy_or_time` sorts single values and arrays, and hands what they hold back to the caller's
 * `convert`. Arrow columns take another path: `ArrowTimes::of` builds a tree of readings from the
 * column's type, `counts` casts the whole column so that integers stand in for its times, and
 * `cell` walks one resulting cell along that tree. A cell makes sense only to a reading of the
 * same type. `held_time` stands apart and answers Python time objects instead of text.
 */
#include "support/plain/values.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::plain {
namespace {

nb::str text(const std::string& value) { return nb::str(value.c_str(), value.size()); }

/// A NumPy date-time or duration of any unit and step ("datetime64[10s]") as its ISO text.
nb::object numpy_time(Any value, Any numpy) {
  // NaT is answered before the count is read: NumPy stores it as the smallest 64-bit integer,
  // which would otherwise be written as a time like any other.
  if (truthy(numpy.attr("isnat")(value))) return nb::none();
  // The step multiplies the unit: a `datetime64[10s]` with the count 3 has the code "s" and the
  // step 10, and stands 30 seconds after 1970.
  const auto [code, step] = unpack<2>(numpy.attr("datetime_data")(value.attr("dtype")));
  const std::optional<kernels::TimeUnit> unit = kernels::time_unit_of(to_utf8(code));
  if (!unit) {
    raise(PyExc_ValueError, "{!r} has no unit of time, so it is no length of time", value);
  }
  const std::int64_t count = to_integer(value.attr("astype")("int64"));
  const bool instant = is_instance(value, numpy.attr("datetime64"));
  return text(instant ? kernels::date_time_text(count, to_integer(step), *unit)
                      : kernels::duration_text(count, to_integer(step), *unit));
}

/// A NumPy scalar that `item` answers as itself, a long double or its complex kind.
nb::object wide_number(Any value, Any numpy) {
  if (!is_instance(value, numpy.attr("floating"))) {
    raise(PyExc_ValueError, "{!r} is a {}, which no JSON value holds", value, kind_name(value));
  }
  // A long double of 0.5 becomes the float 0.5, while one of 1/3, where long doubles are wider
  // than doubles, has bits that no double keeps and is refused.
  if (const auto held = exact_double(value)) return nb::float_(*held);
  raise(PyExc_ValueError,
        "{!r} is a long double that no double holds, and a JSON number is a double: read it as "
        "float64 first",
        value);
}

nb::object array_elements(Any array, Converter convert) {
  nb::list result;
  for (const Any element : array) result.append(convert(element));
  return result;
}

nb::object numpy_array(Any array, Converter convert) {
  // Iterating an array of no axes fails, and its `tolist` answers a bare count for some units.
  if (to_integer(array.attr("ndim")) == 0) return convert(array[nb::tuple()]);
  const std::string kind = to_utf8(array.attr("dtype").attr("kind"));
  // The lists of date-times and durations hold bare counts for some units, so those are read a
  // scalar at a time.
  if (kind == "M" || kind == "m") return array_elements(array, convert);
  // The lists that come back can still hold long doubles and, from an object array, values of any
  // kind, so the whole list goes through `convert`.
  return convert(array.attr("tolist")());
}

std::optional<nb::object> python_time(Any value) {
  const nb::object datetime = imported("datetime");
  if (is_instance(value, datetime.attr("timedelta"))) {
    // pandas' durations hold nanoseconds beyond Python's microseconds.
    if (has_attribute(value, "to_timedelta64")) {
      return numpy_time(value.attr("to_timedelta64")(), imported("numpy"));
    }
    // The three parts go over apart because a total in microseconds may not fit 64 bits: Python
    // allows nearly a billion days, about 8.64e19 microseconds against a limit near 9.22e18.
    // Python keeps the sign in the days alone, so minus one second arrives as −1 day and 86,399
    // seconds.
    return text(kernels::duration_text(to_integer(value.attr("days")),
                                       to_integer(value.attr("seconds")),
                                       to_integer(value.attr("microseconds"))));
  }
  if (is_instance(value, nb::make_tuple(datetime.attr("date"), datetime.attr("time")))) {
    return value.attr("isoformat")();
  }
  return std::nullopt;
}

/// Whole seconds in one of the units of Arrow's date-times.
std::int64_t per_second(kernels::TimeUnit unit) {
  switch (unit) {
    case kernels::TimeUnit::milliseconds:
      return 1'000;
    case kernels::TimeUnit::microseconds:
      return 1'000'000;
    case kernels::TimeUnit::nanoseconds:
      return 1'000'000'000;
    default:
      return 1;
  }
}

}  // namespace

std::optional<double> exact_double(Any number) {
  if (!is_instance(number, imported("numpy", "floating"))) return std::nullopt;
  const double held = to_double(number);
  // The conversion rounds, so the double is compared with the number it came from: 2^60 + 1 in an
  // 80-bit long double rounds to 2^60, differs and gives none, and a finite number too large for a
  // double differs from the infinity it becomes. NaN equals nothing, itself included, so it is let
  // through before the comparison.
  if (std::isnan(held) || equals(number, nb::float_(held))) return held;
  return std::nullopt;
}

// A tree in the shape of the Arrow type. Its leaves are times or plain types, and a nesting
// without a time inside is folded into one plain leaf, so its cells pass through without a walk.
struct ArrowTimes::Reading {
  enum class Shape { time, plain, list, record, map };
  enum class Kind { instant, date, time_of_day, duration };

  // The shape decides which of the fields below count: a time fills `kind`, `unit`, `type` and
  // `zone`, a nesting fills `parts`, and a record alone fills `names`, in step with `parts`.
  Shape shape = Shape::plain;
  /// The type with each time in it as its count, to which the cells are cast.
  nb::object counts_type;
  // A time: what it is, its unit and type (for the messages), and the zone of date-times that
  // have one, as pandas reads Arrow's name of it.
  Kind kind = Kind::instant;
  kernels::TimeUnit unit = kernels::TimeUnit::seconds;
  nb::object type;
  nb::object zone;
  /// A nesting: the reading of a list's elements, of each of a struct's fields or of a map's key
  /// and item, in that order.
  std::vector<Reading> parts;
  std::vector<nb::object> names;
};

namespace {

using Reading = ArrowTimes::Reading;

bool is_type(Any type, const char* test) {
  return truthy(imported("pyarrow.types").attr(test)(type));
}

Reading plain_reading(Any type) {
  Reading reading;
  reading.counts_type = nb::borrow(type);
  return reading;
}

/// Dates and times of 32 bits cast only to integers of their own width.
Reading time_reading(Reading::Kind kind, kernels::TimeUnit unit, Any type, nb::object zone) {
  Reading reading;
  reading.shape = Reading::Shape::time;
  reading.counts_type =
      imported("pyarrow", to_integer(type.attr("bit_width")) == 32 ? "int32" : "int64")();
  reading.kind = kind;
  reading.unit = unit;
  reading.type = nb::borrow(type);
  reading.zone = std::move(zone);
  return reading;
}

std::optional<Reading> time_of_type(Any type) {
  using Kind = Reading::Kind;
  // Called only for types that have a unit; Arrow's dates carry none, so theirs are written out
  // below.
  const auto unit = [&] { return *kernels::time_unit_of(to_utf8(type.attr("unit"))); };
  if (is_type(type, "is_timestamp")) {
    const nb::object tz = type.attr("tz");
    const nb::object zone =
        tz.is_none() ? nb::none()
                     : nb::object(imported("pandas", "DatetimeTZDtype")("tz"_a = tz).attr("tz"));
    return time_reading(Kind::instant, unit(), type, zone);
  }
  if (is_type(type, "is_date32")) {
    return time_reading(Kind::date, kernels::TimeUnit::days, type, nb::none());
  }
  if (is_type(type, "is_date64")) {
    return time_reading(Kind::date, kernels::TimeUnit::milliseconds, type, nb::none());
  }
  if (is_type(type, "is_time32") || is_type(type, "is_time64")) {
    return time_reading(Kind::time_of_day, unit(), type, nb::none());
  }
  if (is_type(type, "is_duration")) return time_reading(Kind::duration, unit(), type, nb::none());
  return std::nullopt;
}

Reading reading_of(Any type);

/// A list reads its elements; its counts are a list of the same kind.
Reading list_reading(Any type) {
  Reading element = reading_of(type.attr("value_type"));
  if (element.shape == Reading::Shape::plain) return plain_reading(type);
  const nb::object pyarrow = imported("pyarrow");
  Reading reading;
  reading.shape = Reading::Shape::list;
  if (is_type(type, "is_fixed_size_list")) {
    reading.counts_type = pyarrow.attr("list_")(element.counts_type, type.attr("list_size"));
  } else {
    const bool large = is_type(type, "is_large_list");
    reading.counts_type = pyarrow.attr(large ? "large_list" : "list_")(element.counts_type);
  }
  reading.parts.push_back(std::move(element));
  return reading;
}

Reading struct_reading(Any type) {
  Reading reading;
  reading.shape = Reading::Shape::record;
  nb::list fields;
  bool timed = false;
  for (std::int64_t i = 0; i < to_integer(type.attr("num_fields")); ++i) {
    const nb::object field = type.attr("field")(i);
    Reading part = reading_of(field.attr("type"));
    timed = timed || part.shape != Reading::Shape::plain;
    // Plain fields go into the new type too, since the cast covers the struct as a whole. A struct
    // of `id` (int64) and `at` (a timestamp) becomes one of two int64 fields with the same names,
    // read by a plain part and a time part.
    fields.append(field.attr("with_type")(part.counts_type));
    reading.names.push_back(field.attr("name"));
    reading.parts.push_back(std::move(part));
  }
  if (!timed) return plain_reading(type);
  reading.counts_type = imported("pyarrow", "struct")(fields);
  return reading;
}

Reading map_reading(Any type) {
  Reading key = reading_of(type.attr("key_type"));
  Reading item = reading_of(type.attr("item_type"));
  // One timed side is enough to keep both: a map from text to `date32` is cast to a map from text
  // to `int32`, its key part plain and its item part a time.
  if (key.shape == Reading::Shape::plain && item.shape == Reading::Shape::plain) {
    return plain_reading(type);
  }
  Reading reading;
  reading.shape = Reading::Shape::map;
  reading.counts_type = imported("pyarrow", "map_")(key.counts_type, item.counts_type);
  reading.parts.push_back(std::move(key));
  reading.parts.push_back(std::move(item));
  return reading;
}

/// A dictionary is read as its values: the cast to the counts decodes it. Arrow casts a list view
/// to no list view, and to a list it drops elements of the last rows, so list views are left to
/// pandas.
Reading reading_of(Any type) {
  if (std::optional<Reading> time = time_of_type(type)) return *std::move(time);
  if (is_type(type, "is_dictionary")) return reading_of(type.attr("value_type"));
  if (is_type(type, "is_list") || is_type(type, "is_large_list") ||
      is_type(type, "is_fixed_size_list")) {
    return list_reading(type);
  }
  if (is_type(type, "is_map")) return map_reading(type);
  if (is_type(type, "is_struct")) return struct_reading(type);
  return plain_reading(type);
}

std::int64_t offset_at(const Reading& time, std::int64_t count) {
  const nb::object datetime = imported("datetime");
  const std::int64_t step = per_second(time.unit);
  // C++ division cuts towards zero, so a negative remainder takes one second off to round down:
  // −1,500 ms gives −1 with remainder −500, hence −2. Rounding up would ask for the offset at a
  // later second, which may lie past a change of the zone's clock.
  const std::int64_t seconds = count / step - (count % step < 0 ? 1 : 0);
  // A zone's offset at an instant is Python's, which knows instants of the years 1 to 9999; a zone
  // of one offset (UTC, "+05:30") has it at every instant.
  const nb::object offset = try_except(
      PyExc_OverflowError,
      [&] {
        const nb::object epoch = datetime.attr("datetime")(
            1970, 1, 1, "tzinfo"_a = datetime.attr("timezone").attr("utc"));
        const nb::object instant = epoch + datetime.attr("timedelta")("seconds"_a = seconds);
        return nb::object(instant.attr("astimezone")(time.zone).attr("utcoffset")());
      },
      [&](Any /*error*/) { return nb::object(time.zone.attr("utcoffset")(nb::none())); });
  // Asked without a date, a zone whose offset varies answers none; a fixed one has answered its
  // offset and goes on.
  if (offset.is_none()) {
    raise(
        PyExc_ValueError,
        "the date-time {} {} after 1970 in the zone {} lies outside the years 1 to 9999, the only "
        "years in which the zone's offset is known",
        count, time.type.attr("unit"), time.type.attr("tz"));
  }
  const auto [seconds_east, rest] =
      unpack<2>(builtin("divmod")(offset, datetime.attr("timedelta")("seconds"_a = 1)));
  if (truthy(rest)) {
    raise(PyExc_ValueError, "the zone {} is {} from UTC, which is no whole number of seconds",
          time.type.attr("tz"), offset);
  }
  return to_integer(seconds_east);
}

nb::object time_cell(const Reading& time, std::int64_t value) {
  switch (time.kind) {
    case Reading::Kind::instant:
      // With a zone, the count still goes in as UTC, and the offset is found for that very
      // instant, so summer and winter dates of one column can differ in it.
      return time.zone.is_none()
                 ? text(kernels::date_time_text(value, 1, time.unit))
                 : text(kernels::date_time_text(value, time.unit, offset_at(time, value)));
    case Reading::Kind::date: {
      if (time.unit == kernels::TimeUnit::days) return text(kernels::date_text(value));
      constexpr std::int64_t kPerDay = 86'400'000;
      if (value % kPerDay != 0) {
        raise(PyExc_ValueError, "a date64 of {} ms is no date: a date is a whole number of days",
              value);
      }
      return text(kernels::date_text(value / kPerDay));
    }
    case Reading::Kind::time_of_day: {
      const std::optional<std::string> clock = kernels::time_of_day_text(value, time.unit);
      if (!clock) {
        raise(PyExc_ValueError, "a time of {} {} after midnight is no time of day", value,
              time.type.attr("unit"));
      }
      return text(*clock);
    }
    case Reading::Kind::duration:
      return text(kernels::duration_text(value, 1, time.unit));
  }
  return nb::none();
}

// Walks a cell and its reading side by side, one level of nesting a call, so a null is caught at
// every depth before it would be read as a count.
nb::object read_cell(const Reading& reading, Any counts) {
  if (counts.is_none()) return nb::none();
  switch (reading.shape) {
    case Reading::Shape::plain:
      return nb::borrow(counts);
    case Reading::Shape::time:
      return time_cell(reading, to_integer(counts));
    case Reading::Shape::list: {
      nb::list cells;
      for (const Any element : counts) cells.append(read_cell(reading.parts[0], element));
      return cells;
    }
    case Reading::Shape::record: {
      nb::dict fields;
      for (std::size_t i = 0; i < reading.names.size(); ++i) {
        fields[reading.names[i]] = read_cell(reading.parts[i], counts[reading.names[i]]);
      }
      return fields;
    }
    case Reading::Shape::map: {
      // Pairs are kept as pairs, not made into a dictionary: an Arrow map may repeat a key, and a
      // struct read as a key would be a dictionary, which cannot be hashed.
      nb::list pairs;
      for (const Any pair : counts) {
        const auto [key, item] = unpack<2>(pair);
        pairs.append(
            nb::make_tuple(read_cell(reading.parts[0], key), read_cell(reading.parts[1], item)));
      }
      return pairs;
    }
  }
  return nb::none();
}

}  // namespace

ArrowTimes::ArrowTimes(std::shared_ptr<const Reading> reading, nb::object array)
    : reading_(std::move(reading)), array_(std::move(array)) {}

std::optional<ArrowTimes> ArrowTimes::of(Any column) {
  const nb::object dtype = attribute_or(column, "dtype", nb::none());
  if (!is_instance(dtype, imported("pandas", "ArrowDtype"))) return std::nullopt;
  Reading reading = reading_of(dtype.attr("pyarrow_dtype"));
  if (reading.shape == Reading::Shape::plain) return std::nullopt;
  return ArrowTimes(std::make_shared<const Reading>(std::move(reading)),
                    imported("pyarrow", "array")(column));
}

nb::list ArrowTimes::counts() const {
  // The cast runs over the whole column in Arrow before a Python value is made, so no time passes
  // through Python's own kinds, which would cut or refuse some.
  return nb::borrow<nb::list>(array_.attr("cast")(reading_->counts_type).attr("to_pylist")());
}

nb::object ArrowTimes::cell(Any counts) const { return read_cell(*reading_, counts); }

Scalar numpy_scalar(Any value) {
  const nb::object numpy = imported("numpy");
  if (!is_instance(value, numpy.attr("generic"))) return {Holding::none, nb::borrow(value)};
  if (is_instance(value, numpy.attr("datetime64"))) return {Holding::moment, nb::borrow(value)};
  if (is_instance(value, numpy.attr("timedelta64"))) return {Holding::duration, nb::borrow(value)};
  nb::object held = value.attr("item")();
  // `item` turns an `int8` of 5 into Python's 5 but gives a long double back as a NumPy scalar,
  // which is how the wide kinds are recognised.
  if (!is_instance(held, numpy.attr("generic"))) return {Holding::python, std::move(held)};
  if (is_instance(value, numpy.attr("floating"))) return {Holding::wide_real, nb::borrow(value)};
  return {Holding::other, nb::borrow(value)};
}

std::optional<nb::object> held_time(Any value) {
  const nb::object numpy = imported("numpy");
  if (truthy(numpy.attr("isnat")(value))) return std::nullopt;
  const auto [code, step] = unpack<2>(numpy.attr("datetime_data")(value.attr("dtype")));
  const std::optional<kernels::TimeUnit> unit = kernels::time_unit_of(to_utf8(code));
  const bool instant = is_instance(value, numpy.attr("datetime64"));
  // A moment in months or years is let through, since so many months after 1970 is a definite
  // date; a duration in them has no definite length.
  if (!unit ||
      (!instant && (unit == kernels::TimeUnit::years || unit == kernels::TimeUnit::months))) {
    raise(PyExc_ValueError, "{!r} has no fixed length of time, so it is no duration", value);
  }
  const std::int64_t count = to_integer(value.attr("astype")("int64"));
  const std::optional<kernels::DaysAndMicroseconds> parts =
      kernels::whole_microseconds(count, to_integer(step), *unit);
  if (!parts) return std::nullopt;
  const nb::object datetime = imported("datetime");
  // Python's durations end with a billion days, and its date-times with the year 9999.
  return try_except(
      PyExc_OverflowError,
      [&] {
        nb::object held = datetime.attr("timedelta")("days"_a = parts->days,
                                                     "microseconds"_a = parts->microseconds);
        // The count of a moment starts at 1970, so the duration is added to that date; the result
        // has no zone, as NumPy's moments have none.
        if (instant) held = datetime.attr("datetime")(1970, 1, 1) + held;
        return std::optional<nb::object>(std::move(held));
      },
      [](Any /*error*/) { return std::optional<nb::object>(); });
}

std::optional<nb::object> numpy_or_time(Any value, Converter convert) {
  const nb::object numpy = imported("numpy");
  if (is_instance(value, numpy.attr("ndarray"))) return numpy_array(value, convert);
  const Scalar scalar = numpy_scalar(value);
  switch (scalar.holding) {
    case Holding::none:
      return python_time(value);
    case Holding::python:
      // The Python value goes on, not the scalar: a converter that calls this function would be
      // handed the same scalar again without end.
      return convert(scalar.value);
    case Holding::moment:
    case Holding::duration:
      return numpy_time(value, numpy);
    case Holding::wide_real:
    case Holding::other:
      return wide_number(value, numpy);
  }
  return std::nullopt;
}

}  // namespace corvane::plain
