#include "corvane/metrics/explainability/explainers/shap/ombrith/cells.hpp"

namespace corvane::ombrith {
namespace {

bool is_plain(Any value) {
  return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
         PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

nb::list plain_elements(Any sequence) {
  nb::list result;
  for (const Any element : sequence) result.append(plain(element));
  return result;
}

nb::dict plain_entries(Any mapping) {
  nb::dict result;
  for (const auto& [key, value] : items(mapping)) result[key] = plain(value);
  return result;
}

bool is_missing(Any value) {
  const nb::object pandas = imported("pandas");
  return value.is(pandas.attr("NA")) || value.is(pandas.attr("NaT"));
}

/// A date-time or duration of NumPy's, of any unit, as pandas' own cells of it read: `item` would
/// answer a whole number for some units and a Python value for others, and none for NaT. Both
/// become pandas' ISO text of them, as a column of them gives.
nb::object plain_date_time(Any value, Any numpy) {
  if (truthy(numpy.attr("isnat")(value))) return nb::none();
  const char* kind = is_instance(value, numpy.attr("datetime64")) ? "Timestamp" : "Timedelta";
  return imported("pandas", kind)(value).attr("isoformat")();
}

nb::object plain_object(Any value) {
  const RecursionGuard guard;
  if (PyFloat_Check(value.ptr())) return nb::float_(to_double(value));
  if (PyLong_Check(value.ptr())) return checked(PyNumber_Index(value.ptr()));
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return plain_elements(value);
  if (PyDict_Check(value.ptr())) return plain_entries(value);
  if (is_missing(value)) return nb::none();
  const nb::object numpy = imported("numpy");
  if (is_instance(value, numpy.attr("ndarray"))) {
    const std::string kind = to_utf8(value.attr("dtype").attr("kind"));
    // NumPy's lists of date-times and durations hold whole numbers for some units, so those are
    // read a scalar at a time.
    if (kind == "M" || kind == "m") return plain_elements(value);
    return plain(value.attr("tolist")());
  }
  if (is_instance(value, nb::make_tuple(numpy.attr("datetime64"), numpy.attr("timedelta64")))) {
    return plain_date_time(value, numpy);
  }
  if (is_instance(value, numpy.attr("generic"))) return plain(value.attr("item")());
  const nb::object datetime = imported("datetime");
  if (is_instance(value, nb::make_tuple(datetime.attr("date"), datetime.attr("time")))) {
    return value.attr("isoformat")();
  }
  if (is_instance(value, datetime.attr("timedelta"))) {
    return imported("pandas", "Timedelta")(value).attr("isoformat")();
  }
  if (is_instance(value, imported("decimal", "Decimal"))) return nb::float_(to_double(value));
  // Spark's machine-learning vectors, dense or sparse.
  if (has_attribute(value, "toArray")) return plain(value.attr("toArray")());
  return nb::borrow(value);
}

}  // namespace

nb::object plain(Any value) { return is_plain(value) ? nb::borrow(value) : plain_object(value); }

nb::list plain_column(Any frame, Any name) {
  const nb::object column = frame[name];
  // Numeric columns answer Python's own numbers; only other columns need a look at each cell.
  const nb::object list = column.attr("tolist")();
  const nb::object dtype = column.attr("dtype");
  if (is_instance(dtype, imported("numpy", "dtype"))) {
    const std::string kind = to_utf8(dtype.attr("kind"));
    const bool numeric = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    if (numeric && PyList_CheckExact(list.ptr()) != 0) return nb::borrow<nb::list>(list);
  }
  return plain_elements(list);
}

}  // namespace corvane::ombrith
