#include "support/plain/values.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace corvane::plain {
namespace {

nb::str text(const std::string& value) { return nb::str(value.c_str(), value.size()); }

/// A NumPy date-time or duration of any unit and step ("datetime64[10s]") as its ISO text.
nb::object numpy_time(Any value, Any numpy) {
  if (truthy(numpy.attr("isnat")(value))) return nb::none();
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
  return convert(array.attr("tolist")());
}

std::optional<nb::object> python_time(Any value) {
  const nb::object datetime = imported("datetime");
  if (is_instance(value, datetime.attr("timedelta"))) {
    // pandas' durations hold nanoseconds beyond Python's microseconds.
    if (has_attribute(value, "to_timedelta64")) {
      return numpy_time(value.attr("to_timedelta64")(), imported("numpy"));
    }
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
  if (std::isnan(held) || equals(number, nb::float_(held))) return held;
  return std::nullopt;
}

ArrowTimes::ArrowTimes(Kind kind, kernels::TimeUnit unit, nb::object array, nb::object zone)
    : kind_(kind), unit_(unit), array_(std::move(array)), zone_(std::move(zone)) {}

std::optional<ArrowTimes> ArrowTimes::of(Any column) {
  const nb::object dtype = attribute_or(column, "dtype", nb::none());
  if (!is_instance(dtype, imported("pandas", "ArrowDtype"))) return std::nullopt;
  const nb::object type = dtype.attr("pyarrow_dtype");
  const nb::object types = imported("pyarrow.types");
  const auto is = [&](const char* test) { return truthy(types.attr(test)(type)); };
  const auto unit = [&] { return *kernels::time_unit_of(to_utf8(type.attr("unit"))); };
  const nb::object array = imported("pyarrow", "array")(column);
  if (is("is_timestamp")) {
    const nb::object tz = type.attr("tz");
    const nb::object zone =
        tz.is_none() ? nb::none()
                     : nb::object(imported("pandas", "DatetimeTZDtype")("tz"_a = tz).attr("tz"));
    return ArrowTimes(Kind::instant, unit(), array, zone);
  }
  if (is("is_date32")) return ArrowTimes(Kind::date, kernels::TimeUnit::days, array, nb::none());
  if (is("is_date64")) {
    return ArrowTimes(Kind::date, kernels::TimeUnit::milliseconds, array, nb::none());
  }
  if (is("is_time32") || is("is_time64")) {
    return ArrowTimes(Kind::time_of_day, unit(), array, nb::none());
  }
  if (is("is_duration")) return ArrowTimes(Kind::duration, unit(), array, nb::none());
  return std::nullopt;
}

nb::list ArrowTimes::counts() const {
  // Dates and times of 32 bits cast only to integers of their own width.
  const nb::object type = array_.attr("type");
  const nb::object width =
      imported("pyarrow", to_integer(type.attr("bit_width")) == 32 ? "int32" : "int64")();
  return nb::borrow<nb::list>(array_.attr("cast")(width).attr("to_pylist")());
}

std::int64_t ArrowTimes::offset_at(std::int64_t count) const {
  const nb::object datetime = imported("datetime");
  const std::int64_t step = per_second(unit_);
  const std::int64_t seconds = count / step - (count % step < 0 ? 1 : 0);
  // A zone's offset at an instant is Python's, which knows instants of the years 1 to 9999; a zone
  // of one offset (UTC, "+05:30") has it at every instant.
  const nb::object offset = try_except(
      PyExc_OverflowError,
      [&] {
        const nb::object epoch = datetime.attr("datetime")(
            1970, 1, 1, "tzinfo"_a = datetime.attr("timezone").attr("utc"));
        const nb::object instant = epoch + datetime.attr("timedelta")("seconds"_a = seconds);
        return nb::object(instant.attr("astimezone")(zone_).attr("utcoffset")());
      },
      [&](Any /*error*/) { return nb::object(zone_.attr("utcoffset")(nb::none())); });
  if (offset.is_none()) {
    raise(
        PyExc_ValueError,
        "the date-time {} {} after 1970 in the zone {} lies outside the years 1 to 9999, the only "
        "years in which the zone's offset is known",
        count, array_.attr("type").attr("unit"), array_.attr("type").attr("tz"));
  }
  const auto [seconds_east, rest] =
      unpack<2>(builtin("divmod")(offset, datetime.attr("timedelta")("seconds"_a = 1)));
  if (truthy(rest)) {
    raise(PyExc_ValueError, "the zone {} is {} from UTC, which is no whole number of seconds",
          array_.attr("type").attr("tz"), offset);
  }
  return to_integer(seconds_east);
}

nb::object ArrowTimes::cell(Any count) const {
  if (count.is_none()) return nb::none();
  const std::int64_t value = to_integer(count);
  switch (kind_) {
    case Kind::instant:
      return zone_.is_none() ? text(kernels::date_time_text(value, 1, unit_))
                             : text(kernels::date_time_text(value, unit_, offset_at(value)));
    case Kind::date: {
      if (unit_ == kernels::TimeUnit::days) return text(kernels::date_text(value));
      constexpr std::int64_t kPerDay = 86'400'000;
      if (value % kPerDay != 0) {
        raise(PyExc_ValueError, "a date64 of {} ms is no date: a date is a whole number of days",
              value);
      }
      return text(kernels::date_text(value / kPerDay));
    }
    case Kind::time_of_day: {
      const std::optional<std::string> clock = kernels::time_of_day_text(value, unit_);
      if (!clock) {
        raise(PyExc_ValueError, "a time of {} {} after midnight is no time of day", value,
              array_.attr("type").attr("unit"));
      }
      return text(*clock);
    }
    case Kind::duration:
      return text(kernels::duration_text(value, 1, unit_));
  }
  return nb::none();
}

std::optional<nb::object> numpy_or_time(Any value, Converter convert) {
  const nb::object numpy = imported("numpy");
  if (is_instance(value, numpy.attr("ndarray"))) return numpy_array(value, convert);
  if (is_instance(value, nb::make_tuple(numpy.attr("datetime64"), numpy.attr("timedelta64")))) {
    return numpy_time(value, numpy);
  }
  if (is_instance(value, numpy.attr("generic"))) {
    nb::object held = value.attr("item")();
    if (is_instance(held, numpy.attr("generic"))) return wide_number(value, numpy);
    return convert(held);
  }
  return python_time(value);
}

}  // namespace corvane::plain
