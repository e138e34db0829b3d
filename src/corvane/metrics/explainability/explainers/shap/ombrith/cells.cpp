#include "corvane/metrics/explainability/explainers/shap/ombrith/cells.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "support/plain/values.hpp"

namespace corvane::ombrith {
namespace {

bool is_plain(Any value) {
  return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
         PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

/// The kinds that JSON writes as an object's key.
bool is_key(Any key) {
  return key.is_none() || PyBool_Check(key.ptr()) || PyLong_CheckExact(key.ptr()) ||
         PyFloat_CheckExact(key.ptr()) || PyUnicode_CheckExact(key.ptr());
}

nb::list plain_elements(Any sequence) {
  nb::list result;
  for (const Any element : sequence) result.append(plain(element));
  return result;
}

nb::dict plain_entries(Any mapping) {
  nb::dict result;
  for (const auto& [key, value] : items(mapping)) {
    const nb::object written = plain(key);
    if (!is_key(written)) raise(PyExc_ValueError, "{!r} is no key that JSON writes", key);
    result[written] = plain(value);
  }
  return result;
}

bool is_missing(Any value) {
  const nb::object pandas = imported("pandas");
  return value.is(pandas.attr("NA")) || value.is(pandas.attr("NaT"));
}

/// How a message shows a decimal: its repr, or, past this many digits, its leading ones, which say
/// where it lies, and its count of digits. Half the least double has 752.
constexpr std::size_t kShownDigits = 17;

/// Made from the decimal's digits, so no context rounds, traps or is consulted.
nb::object shown_decimal(Any value) {
  const auto [sign, digits, exponent] = unpack<3>(value.attr("as_tuple")());
  const std::size_t count = nb::len(digits);
  if (count <= kShownDigits) return builtin("repr")(value);
  std::string leading = to_integer(sign) != 0 ? "-" : "";
  for (std::size_t i = 0; i < kShownDigits; ++i) {
    leading += static_cast<char>('0' + to_integer(digits[nb::int_(i)]));
    if (i == 0) leading += '.';
  }
  return formatted("Decimal('{}…E{:+d}'), a decimal of {} digits,", nb::str(leading.c_str()),
                   value.attr("adjusted")(), count);
}

/// A decimal as the double nearest it, the value that a model reads of it: a database's 0.1 is no
/// double either. A finite decimal whose nearest double is infinite, or zero where the decimal is
/// not, would be written as another value, so it is refused. NaN and the infinities are the
/// doubles that hold them, as they are for a float.
nb::object decimal_value(Any value) {
  const double nearest = to_double(value);
  const bool finite = truthy(value.attr("is_finite")());
  if (finite && (std::isinf(nearest) || (nearest == 0.0 && !truthy(value.attr("is_zero")())))) {
    raise(PyExc_ValueError,
          "{} lies beyond the doubles: the double nearest it is {}, and a JSON number is a double",
          shown_decimal(value), nb::float_(nearest));
  }
  return nb::float_(nearest);
}

nb::object plain_object(Any value) {
  const RecursionGuard guard;
  if (PyFloat_Check(value.ptr())) return nb::float_(to_double(value));
  if (PyLong_Check(value.ptr())) return checked(PyNumber_Index(value.ptr()));
  if (PyUnicode_Check(value.ptr())) return checked(PyUnicode_FromObject(value.ptr()));
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return plain_elements(value);
  if (PyDict_Check(value.ptr())) return plain_entries(value);
  if (is_missing(value)) return nb::none();
  if (std::optional<nb::object> held = plain::numpy_or_time(value, plain)) return *held;
  if (is_instance(value, imported("decimal", "Decimal"))) return decimal_value(value);
  // Spark's machine-learning vectors, dense or sparse.
  if (has_attribute(value, "toArray")) return plain(value.attr("toArray")());
  raise(PyExc_ValueError, "{!r} is a {}, which no JSON value holds", value, kind_name(value));
}

/// What names the cell at `position` of a column: the label of its row.
nb::object row_label(Any frame, std::size_t position) {
  const nb::object index = attribute_or(frame, "index", nb::none());
  if (index.is_none()) return nb::int_(position);
  return item(index, static_cast<Py_ssize_t>(position));
}

}  // namespace

nb::object plain(Any value) { return is_plain(value) ? nb::borrow(value) : plain_object(value); }

/// The cell of a column in the row at `position` cannot be written, for `error`.
[[noreturn]] void refuse_cell(Any frame, Any name, std::size_t position, Any error) {
  raise(PyExc_ValueError, "the cell of the column {!r} in the row {} cannot be written: {}", name,
        row_label(frame, position), error);
}

/// `column.tolist()`. pandas reads the cells of an Arrow column of nested date-times (a list or a
/// struct of them) as Python's, and one beyond Python's years fails the whole column with an
/// `OverflowError`: that cell is named, which the plain values of Arrow's times are not for.
nb::object cells_of(Any frame, Any name, Any column) {
  return try_except(
      PyExc_OverflowError, [&] { return nb::object(column.attr("tolist")()); },
      [&](Any error) -> nb::object {
        const nb::object rows = column.attr("iloc");
        const std::size_t count = nb::len(column);
        for (std::size_t position = 0; position < count; ++position) {
          const nb::object row = rows[nb::slice(position, position + 1)];
          try_except(
              PyExc_OverflowError, [&] { return nb::object(row.attr("tolist")()); },
              [&](Any cell_error) -> nb::object {
                refuse_cell(frame, name, position, cell_error);
              });
        }
        raise(error);
      });
}

nb::list plain_column(Any frame, Any name) {
  const nb::object column = frame[name];
  // Arrow's date-times, dates, times of day and durations, at any depth, are read as the counts
  // Arrow holds.
  const std::optional<plain::ArrowTimes> times = plain::ArrowTimes::of(column);
  // Numeric columns answer Python's own numbers; only other columns need a look at each cell.
  // A long double column answers NumPy's scalars, which a double may not hold.
  const nb::object list = times ? nb::object(times->counts()) : cells_of(frame, name, column);
  const nb::object dtype = column.attr("dtype");
  if (!times && is_instance(dtype, imported("numpy", "dtype"))) {
    const std::string kind = to_utf8(dtype.attr("kind"));
    const bool numeric = kind == "b" || kind == "i" || kind == "u" ||
                         (kind == "f" && to_integer(dtype.attr("itemsize")) <= 8);
    if (numeric && PyList_CheckExact(list.ptr()) != 0) return nb::borrow<nb::list>(list);
  }
  nb::list result;
  std::size_t position = 0;
  for (const Any cell : list) {
    result.append(try_except(
        PyExc_ValueError, [&] { return plain(times ? times->cell(cell) : nb::borrow(cell)); },
        [&](Any error) -> nb::object { refuse_cell(frame, name, position, error); }));
    ++position;
  }
  return result;
}

}  // namespace corvane::ombrith
