#include "support/plain/values.hpp"

#include <cmath>
#include <string>

#include "kernels/times/iso_text.hpp"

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

}  // namespace

std::optional<double> exact_double(Any number) {
  if (!is_instance(number, imported("numpy", "floating"))) return std::nullopt;
  const double held = to_double(number);
  if (std::isnan(held) || equals(number, nb::float_(held))) return held;
  return std::nullopt;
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
