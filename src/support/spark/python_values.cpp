#include "support/spark/python_values.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "support/numeric/exact.hpp"
#include "support/plain/values.hpp"

namespace corvane {
namespace {

/// Whether the value is one of pandas' markers of a missing value.
bool is_missing_marker(Any value) {
  const nb::object pandas = imported("sys").attr("modules").attr("get")("pandas");
  if (pandas.is_none()) return false;
  return value.is(pandas.attr("NA")) || value.is(pandas.attr("NaT"));
}

/// Whether the value is a moment or duration of pandas' that holds nanoseconds: Spark's times hold
/// microseconds, so it equals no cell.
bool holds_nanoseconds(Any value) {
  const nb::object pandas = imported("sys").attr("modules").attr("get")("pandas");
  if (pandas.is_none()) return false;
  if (is_instance(value, pandas.attr("Timestamp"))) return truthy(value.attr("nanosecond"));
  if (is_instance(value, pandas.attr("Timedelta"))) return truthy(value.attr("nanoseconds"));
  return false;
}

/// A moment or duration that no Spark time holds: it equals no cell, but has a kind of its own,
/// so that a column of another kind still refuses it.
Plain held_by_no_cell(Any value) {
  const bool moment = is_instance(value, imported("numpy", "datetime64")) ||
                      is_instance(value, imported("datetime", "datetime"));
  return {nb::none(), nb::str(moment ? "timestamp_ntz" : duration_type)};
}

Plain plain_decimal(Any value) {
  if (!truthy(value.attr("is_finite")())) {
    // A decimal NaN or infinity is the value a float holds; a signalling NaN is a NaN too.
    const bool nan = truthy(value.attr("is_nan")());
    const double held = nan ? std::numeric_limits<double>::quiet_NaN()
                            : (truthy(value.attr("is_signed")()) ? -1.0 : 1.0) *
                                  std::numeric_limits<double>::infinity();
    return {nb::float_(held), nb::str("double")};
  }
  if (decimal_type(value).is_none()) return {fraction_of(value), nb::str(beyond_literals)};
  return {nb::borrow(value), nb::str("decimal")};
}

/// A long double is a double where it holds one exactly, and a number beyond literals otherwise.
Plain plain_wide_float(Any value) {
  const ExactNumber number = exact_number(value);
  if (number.held == Held::missing) {
    return {nb::float_(std::numeric_limits<double>::quiet_NaN()), nb::str("double")};
  }
  if (!is_finite_exact(number)) return {nb::float_(to_double(number.value)), nb::str("double")};
  const double nearest = to_double(value);
  if (std::isfinite(nearest) && equals(fraction_of(nb::float_(nearest)), number.value)) {
    return {nb::float_(nearest), nb::str("double")};
  }
  return {number.value, nb::str(beyond_literals)};
}

}  // namespace

bool kind_is(Any kind, const char* name) {
  return nb::isinstance<nb::str>(kind) && equals(kind, nb::str(name));
}

/// A whole number is an int literal when it fits 32 bits and a bigint one otherwise.
nb::object kind_of(Any value) {
  if (PyBool_Check(value.ptr())) return nb::str("boolean");
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const std::int64_t number = index_value(value, overflow);
    if (overflow != 0) return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    return nb::str(number >= INT_MIN && number <= INT_MAX ? "int" : "bigint");
  }
  if (PyFloat_Check(value.ptr())) return nb::str("double");
  if (PyUnicode_Check(value.ptr())) return nb::str("string");
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return nb::str("binary");
  if (is_instance(value, imported("decimal", "Decimal"))) return nb::str("decimal");
  // A moment without a zone is a wall-clock time, as Spark reads one in the session's time zone
  // where it meets a column of instants; Python's process would read it in its own.
  if (is_instance(value, imported("datetime", "datetime"))) {
    return nb::str(value.attr("utcoffset")().is_none() ? "timestamp_ntz" : "timestamp");
  }
  if (is_instance(value, imported("datetime", "date"))) return nb::str("date");
  if (is_instance(value, imported("datetime", "timedelta"))) return nb::str(duration_type);
  return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
}

nb::object literal_of(const Plain& plain) {
  // Spark's literal of a date-time without a zone would read it in the process's time zone.
  if (kind_is(plain.kind, "timestamp_ntz")) {
    return imported("pyspark.sql.functions", "lit")(plain.value.attr("isoformat")())
        .attr("cast")("timestamp_ntz");
  }
  nb::object literal = imported("pyspark.sql.functions", "lit")(plain.value);
  if (kind_is(plain.kind, "float")) literal = literal.attr("cast")("float");
  return literal;
}

/// The frame's rows travel pickled, and the JVM unpickles values of the built-in types only, not
/// of a subclass such as an enumeration's. A date or a time is read by its fields before it
/// travels.
nb::object exact_value(Any value) {
  PyObject* const object = value.ptr();
  if (PyBool_Check(object)) return nb::borrow(value);
  if (PyLong_Check(object)) return checked(PyNumber_Index(object));
  if (PyFloat_Check(object)) return nb::float_(PyFloat_AsDouble(object));
  if (PyUnicode_Check(object)) return checked(PyUnicode_FromObject(object));
  if (PyBytes_Check(object) || PyByteArray_Check(object)) return builtin("bytes")(value);
  if (is_instance(value, imported("decimal", "Decimal"))) {
    return imported("decimal", "Decimal")(value);
  }
  return nb::borrow(value);
}

std::size_t digits_of(Any whole) { return nb::len(builtin("str")(builtin("abs")(whole))); }

/// Its digits and its scale, where a positive exponent makes a whole number of scale 0. None where
/// the value is not finite or has more digits than a decimal type has.
nb::object decimal_type(Any value) {
  constexpr std::size_t most_digits = 38;
  if (!truthy(value.attr("is_finite")())) return nb::none();
  const nb::object parts = value.attr("as_tuple")();
  const std::int64_t exponent = to_integer(parts.attr("exponent"));
  std::size_t precision = 0;
  std::size_t scale = 0;
  if (exponent > 0) {
    precision = digits_of(builtin("int")(value));
  } else {
    scale = static_cast<std::size_t>(-exponent);
    precision = std::max(nb::len(nb::object(parts.attr("digits"))), scale);
  }
  if (precision > most_digits) return nb::none();
  return formatted("decimal({},{})", precision, scale);
}

nb::object fraction_of(Any number) { return imported("fractions", "Fraction")(number); }

Plain null_value() { return {nb::none(), nb::none()}; }

/// A NumPy scalar is the plain value it holds, as `lit` would make each one a literal cast to the
/// type of its dtype (several calls to the JVM a value, and a list of them a thousand casts to
/// fold) and refuses the unsigned and the odd-sized ones; a 32-bit float keeps its own kind, as
/// text compared with it is read as a float. A NumPy moment or duration is the Python one of its
/// value, whatever its unit.
Plain plain_value(Any value) {
  if (value.is_none() || is_missing_marker(value)) return null_value();
  if (holds_nanoseconds(value)) return held_by_no_cell(value);
  if (is_instance(value, imported("numpy", "float32"))) {
    return {value.attr("item")(), nb::str("float")};
  }
  const plain::Scalar scalar = plain::numpy_scalar(value);
  switch (scalar.holding) {
    case plain::Holding::python:
      return plain_value(scalar.value);
    case plain::Holding::wide_real:
      return plain_wide_float(value);
    case plain::Holding::moment:
    case plain::Holding::duration: {
      if (truthy(imported("numpy", "isnat")(value))) return null_value();
      const std::optional<nb::object> held = plain::held_time(value);
      return held ? plain_value(*held) : held_by_no_cell(value);
    }
    case plain::Holding::other:  // such as a void of fields, which has no plain value
      return {nb::borrow(value), kind_of(value)};
    case plain::Holding::none:
      break;
  }
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    int overflow = 0;
    index_value(value, overflow);
    if (overflow != 0) return {fraction_of(value), nb::str(beyond_literals)};
  }
  if (is_instance(value, imported("decimal", "Decimal"))) return plain_decimal(value);
  if (is_instance(value, imported("fractions", "Fraction"))) {
    if (equals(value.attr("denominator"), nb::int_(1))) return plain_value(value.attr("numerator"));
    return {nb::borrow(value), nb::str(beyond_literals)};
  }
  return {nb::borrow(value), kind_of(value)};
}

}  // namespace corvane
