// The drift check: counts the rows of a pandas frame that violate each data constraint.
//
// Number columns are walked in place by the range kernel; other columns, in which a present cell
// that is no number violates a range, are read cell by cell. Besides a flag a row shared by all
// constraints, a check holds at most its own column's temporary masks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bind/bind.hpp"
#include "kernels/drift/ranges.hpp"

namespace corvane {
namespace {

using kernels::Range;

std::vector<Range> ranges_of(Any constraint) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  std::vector<Range> ranges;
  for (const nb::object& range : elements(constraint["ranges"])) {
    const auto [low, high] = unpack<2>(range);
    ranges.push_back(
        {low.is_none() ? -infinity : to_double(low), high.is_none() ? infinity : to_double(high)});
  }
  return ranges;
}

/// Numbers in a column of objects are floats and whole numbers, NumPy's among them, but never
/// truth values; everything else that is present violates a range.
std::size_t mark_cells(Any column, std::span<const Range> ranges, std::span<std::uint8_t> flags) {
  const nb::object objects = column.attr("to_numpy")("dtype"_a = "object");
  const ArrayView<PyObject*> cells(objects, 1, "a data column");
  const ArrayView<bool> missing(imported("pandas", "isna")(objects), 1, "a mask");
  const nb::object real = imported("numbers", "Real");
  const nb::object numpy_bool = imported("numpy", "bool_");
  std::size_t count = 0;
  for (std::size_t row = 0; row < cells.size(); ++row) {
    if (missing.values()[row]) continue;
    const nb::handle cell = cells.values()[row];
    const bool whole = is_whole_number(cell);
    const bool number =
        PyFloat_Check(cell.ptr()) || whole ||
        (!PyBool_Check(cell.ptr()) && !is_instance(cell, numpy_bool) && is_instance(cell, real));
    if (number && kernels::within(to_double(cell), ranges)) continue;
    ++count;
    flags[row] = 1;
  }
  return count;
}

template <class T>
std::size_t mark_numbers(Any values, std::span<const Range> ranges, std::span<std::uint8_t> flags) {
  const ArrayView<T> view(values, 1, "a data column");
  return kernels::mark_outside(view.values(), ranges, flags);
}

std::size_t range_violations(Any column, Any constraint, std::span<std::uint8_t> flags) {
  const std::vector<Range> ranges = ranges_of(constraint);
  const nb::object dtype = column.attr("dtype");
  const nb::object numpy = imported("numpy");
  if (is_instance(dtype, numpy.attr("dtype"))) {
    const std::string name = text_of(dtype);
    const nb::object values = column.attr("to_numpy")();
    if (name == "float64") return mark_numbers<double>(values, ranges, flags);
    if (name == "float32") return mark_numbers<float>(values, ranges, flags);
    if (name == "int64") return mark_numbers<std::int64_t>(values, ranges, flags);
    if (name == "int32") return mark_numbers<std::int32_t>(values, ranges, flags);
  }
  const nb::object types = imported("pandas.api.types");
  if (truthy(types.attr("is_numeric_dtype")(dtype)) &&
      !truthy(types.attr("is_bool_dtype")(dtype))) {
    const nb::object values =
        column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = numpy.attr("nan"));
    return mark_numbers<double>(values, ranges, flags);
  }
  return mark_cells(column, ranges, flags);
}

/// A cell that pandas would take for missing, other than the None and NaN tested before.
bool is_missing(PyObject* cell) {
  const nb::object missing = imported("pandas", "isna")(nb::handle(cell));
  return PyBool_Check(missing.ptr()) && missing.ptr() == Py_True;
}

/// Text cells are looked up among the allowed texts natively; any other present cell is compared
/// with the allowed values by Python's equality, as pandas' `isin` would.
std::size_t text_violations(Any column, Any values, std::span<std::uint8_t> flags) {
  const ArrayView<PyObject*> cells(column.attr("to_numpy")(), 1, "a data column");
  // The views point into the constraint's own texts, which outlive the walk.
  std::unordered_set<std::string_view> texts;
  for (const Any value : values) {
    if (!nb::isinstance<nb::str>(value)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // A text without UTF-8 form matches only cells like it, which Python compares below.
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    texts.emplace(text, static_cast<std::size_t>(size));
  }
  std::size_t count = 0;
  std::size_t row = 0;
  for (PyObject* cell : cells.values()) {
    const std::size_t at = row++;
    if (cell == Py_None || (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)))) continue;
    bool allowed = false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(cell) ? PyUnicode_AsUTF8AndSize(cell, &size) : nullptr;
    if (text != nullptr) {
      allowed = texts.contains({text, static_cast<std::size_t>(size)});
    } else {
      PyErr_Clear();  // Text that has no UTF-8 form is compared by Python instead.
      if (is_missing(cell)) continue;
      allowed = contains(values, nb::handle(cell));
    }
    count += static_cast<std::size_t>(!allowed);
    flags[at] |= static_cast<std::uint8_t>(!allowed);
  }
  return count;
}

std::size_t category_violations(Any column, Any constraint, std::span<std::uint8_t> flags) {
  if (equals(column.attr("dtype"), imported("numpy", "dtype")("object"))) {
    return text_violations(column, constraint["values"], flags);
  }
  const nb::object allowed = column.attr("isin")(constraint["values"]) | column.attr("isna")();
  const ArrayView<bool> mask(allowed.attr("to_numpy")("dtype"_a = "bool"), 1, "a mask");
  return kernels::mark_disallowed(mask.values(), flags);
}

/// The constraints to check: all of them, or those on the feature columns when some are named.
std::vector<nb::object> selected(Any constraint_set, Any payload_df, Any feature_columns) {
  const bool every = feature_columns.is_none() || nb::len(feature_columns) == 0;
  std::vector<nb::object> chosen;
  for (const nb::object& constraint : elements(constraint_set.attr("constraints"))) {
    const nb::object column = constraint["column"];
    if (!every && !contains(feature_columns, column)) continue;
    if (!contains(payload_df.attr("columns"), column)) {
      raise(PyExc_ValueError,
            "data drift constraint {!r} checks the column {!r}, which the data "
            "frame lacks",
            constraint["id"], column);
    }
    if (!is_instance(payload_df[column], imported("pandas", "Series"))) {
      raise(PyExc_ValueError, "the data frame has more than one column {!r}", column);
    }
    chosen.push_back(constraint);
  }
  return chosen;
}

/// Record ids and timestamps identify rows for the caller; the counts do not depend on them.
void check_violations(Self /*cls*/, Any constraint_set, Any payload_df, Any violations_counter,
                      ExactList feature_columns, Text /*record_id_column*/,
                      Text /*record_timestamp_column*/) {
  if (!is_instance(payload_df, imported("pandas", "DataFrame"))) {
    raise(PyExc_TypeError, "payload_df must be a pandas data frame, not {}", kind_name(payload_df));
  }
  const std::vector<nb::object> constraints = selected(constraint_set, payload_df, feature_columns);
  const std::size_t rows = nb::len(payload_df);
  const NewArray<std::uint8_t> violating({rows});
  std::ranges::fill(violating.values(), 0);
  nb::dict violations;
  for (const nb::object& constraint : constraints) {
    check_signals();
    const nb::object column = payload_df[constraint["column"]];
    const std::size_t count = equals(constraint["kind"], nb::str("numeric_range"))
                                  ? range_violations(column, constraint, violating.values())
                                  : category_violations(column, constraint, violating.values());
    violations[constraint["id"]] = count;
  }
  nb::dict counts;
  counts["total_records"] = rows;
  counts["violating_records"] = kernels::count_flagged(violating.values());
  counts["violations"] = violations;
  violations_counter.attr("add")(counts);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(manager, m, "The drift check of data constraints over pandas frames.") {
  using namespace corvane;
  m.loads({"numbers", "numpy", "pandas", "pandas.api.types"});
  m.define_class("DataConstraintMgr", "Checks transactions against data constraints.")
      .class_method("check_violations",
                    "Adds {\"total_records\", \"violating_records\", \"violations\": {id: count}} "
                    "to the counter.",
                    check_violations,
                    {"constraint_set",
                     "payload_df",
                     "violations_counter",
                     {"feature_columns", nb::list()},
                     {"record_id_column", nb::none()},
                     {"record_timestamp_column", nb::none()}});
}
