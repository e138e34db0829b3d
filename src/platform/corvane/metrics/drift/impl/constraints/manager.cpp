// The drift check: counts the rows of a pandas frame that violate each data constraint.
//
// Columns of NumPy's and pandas' own numbers are walked by the range kernel, after the bounds have
// been stated exactly in the column's kind. Other columns (decimals, Python's whole numbers of any
// size, mixed objects) are read cell by cell: a number is compared by its exact value, and any
// other present cell violates a range. Besides a flag a row shared by all constraints, a check
// holds at most its own column's temporary masks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bind/bind.hpp"
#include "kernels/drift/ranges.hpp"

namespace corvane {
namespace {

using kernels::Range;
using kernels::WholeRange;

constexpr double infinity = std::numeric_limits<double>::infinity();

/// A range's bounds as the constraint states them, none for an open side. Whole bounds given as
/// NumPy integers are Python ints here, which compare exactly with every kind of number.
struct Bounds {
  nb::object low;
  nb::object high;
  /// The same bounds as decimals, for decimal cells: comparing a decimal with a float raises
  /// under a context that traps mixed operations, while converting one exactly never does.
  nb::object decimal_low;
  nb::object decimal_high;
};

nb::object exact_bound(Any bound) {
  if (bound.is_none() || PyFloat_Check(bound.ptr()) || PyLong_Check(bound.ptr()) ||
      PyIndex_Check(bound.ptr()) == 0) {
    return nb::borrow(bound);
  }
  return checked(PyNumber_Index(bound.ptr()));
}

nb::object decimal_bound(Any bound) {
  if (bound.is_none()) return nb::none();
  const nb::object decimal = imported("decimal", "Decimal");
  if (PyFloat_Check(bound.ptr())) return decimal.attr("from_float")(bound);
  return is_instance(bound, decimal) ? nb::borrow(bound) : decimal(bound);
}

std::vector<Bounds> bounds_of(Any constraint) {
  std::vector<Bounds> bounds;
  for (const nb::object& range : elements(constraint["ranges"])) {
    const auto [low, high] = unpack<2>(range);
    const nb::object exact_low = exact_bound(low);
    const nb::object exact_high = exact_bound(high);
    bounds.push_back({exact_low, exact_high, decimal_bound(exact_low), decimal_bound(exact_high)});
  }
  return bounds;
}

/// Python's comparison, which is exact between whole numbers, floats, decimals and fractions.
bool holds(Any left, int operation, Any right) { return truthy(compare(left, operation, right)); }

bool within_bounds(Any number, const std::vector<Bounds>& bounds, bool as_decimal) {
  return std::ranges::any_of(bounds, [&](const Bounds& b) {
    const nb::object& low = as_decimal ? b.decimal_low : b.low;
    const nb::object& high = as_decimal ? b.decimal_high : b.high;
    return (low.is_none() || holds(low, Py_LE, number)) &&
           (high.is_none() || holds(number, Py_LE, high));
  });
}

/// A bound as a double, an infinity beyond the doubles.
double nearest_double(Any bound) {
  return try_except(
      PyExc_OverflowError, [&] { return to_double(bound); },
      [&](Any /*error*/) { return holds(bound, Py_GT, nb::int_(0)) ? infinity : -infinity; });
}

/// The double nearest to a bound on the side of the range, so that a double lies within the
/// rounded bounds exactly when it lies within the bounds themselves.
double inward(Any bound, bool low) {
  const double nearest = nearest_double(bound);
  const nb::float_ held(nearest);
  if (low && holds(held, Py_LT, bound)) return std::nextafter(nearest, infinity);
  if (!low && holds(held, Py_GT, bound)) return std::nextafter(nearest, -infinity);
  return nearest;
}

std::vector<Range> real_ranges(const std::vector<Bounds>& bounds) {
  std::vector<Range> ranges;
  ranges.reserve(bounds.size());
  for (const Bounds& b : bounds) {
    ranges.push_back({b.low.is_none() ? -infinity : inward(b.low, true),
                      b.high.is_none() ? infinity : inward(b.high, false)});
  }
  return ranges;
}

/// The whole numbers of T within the bounds. A bound beyond T's values is compared before it is
/// rounded, so that a decimal of a huge exponent is never expanded into its digits.
template <class T>
WholeRange<T> whole_range(const Bounds& bounds) {
  using Limits = std::numeric_limits<T>;
  constexpr WholeRange<T> none{Limits::max(), Limits::min()};
  const nb::int_ min(Limits::min());
  const nb::int_ max(Limits::max());
  T first = Limits::min();
  T last = Limits::max();
  if (!bounds.low.is_none()) {
    if (holds(bounds.low, Py_GT, max)) return none;
    if (holds(bounds.low, Py_GT, min)) first = nb::cast<T>(imported("math", "ceil")(bounds.low));
  }
  if (!bounds.high.is_none()) {
    if (holds(bounds.high, Py_LT, min)) return none;
    if (holds(bounds.high, Py_LT, max)) last = nb::cast<T>(imported("math", "floor")(bounds.high));
  }
  return {first, last};
}

template <class T>
std::vector<WholeRange<T>> whole_ranges(const std::vector<Bounds>& bounds) {
  std::vector<WholeRange<T>> ranges;
  ranges.reserve(bounds.size());
  for (const Bounds& b : bounds) ranges.push_back(whole_range<T>(b));
  return ranges;
}

/// A cell that pandas would take for missing, other than the None and NaN tested before. A
/// decimal NaN is missing too; pandas' own test raises on a signalling one.
bool is_missing(PyObject* cell) {
  if (is_instance(nb::handle(cell), imported("decimal", "Decimal"))) {
    return truthy(nb::handle(cell).attr("is_nan")());
  }
  const nb::object missing = imported("pandas", "isna")(nb::handle(cell));
  return PyBool_Check(missing.ptr()) && missing.ptr() == Py_True;
}

/// What a range check needs to place one cell of a column of objects.
struct CellRanges {
  const std::vector<Bounds>& bounds;
  std::vector<Range> reals;
  std::vector<WholeRange<std::int64_t>> wholes;
  nb::object decimal = imported("decimal", "Decimal");
  nb::object numpy_integer = imported("numpy", "integer");
  nb::object numpy_floating = imported("numpy", "floating");
  nb::object numpy_bool = imported("numpy", "bool_");
  nb::object real = imported("numbers", "Real");
};

enum class Place { missing, inside, outside };

Place place_of(bool inside) { return inside ? Place::inside : Place::outside; }

Place place_whole(Any whole, const CellRanges& ranges) {
  int overflow = 0;
  const std::int64_t value = index_value(whole, overflow);
  if (overflow != 0) return place_of(within_bounds(whole, ranges.bounds, false));
  return place_of(kernels::within(value, ranges.wholes));
}

Place place_double(double value, const CellRanges& ranges) {
  return std::isnan(value) ? Place::missing : place_of(kernels::within(value, ranges.reals));
}

/// Numbers of every kind are placed by their exact value; truth values, text and whatever else
/// is present violate a range.
Place place_cell(Any cell, const CellRanges& ranges) {
  PyObject* const p = cell.ptr();
  if (cell.is_none()) return Place::missing;
  if (PyBool_Check(p) || PyUnicode_Check(p)) return Place::outside;
  if (PyFloat_Check(p)) return place_double(PyFloat_AS_DOUBLE(p), ranges);
  if (PyLong_Check(p)) return place_whole(cell, ranges);
  if (is_instance(cell, ranges.decimal)) {
    if (is_missing(p)) return Place::missing;
    return place_of(within_bounds(cell, ranges.bounds, true));
  }
  if (is_instance(cell, ranges.numpy_bool)) return Place::outside;
  if (is_instance(cell, ranges.numpy_integer)) {
    return place_whole(checked(PyNumber_Index(p)), ranges);
  }
  if (is_missing(p)) return Place::missing;
  // NumPy's floats up to double width are doubles exactly; wider ones are compared as they are.
  if (is_instance(cell, ranges.numpy_floating) && nb::cast<int>(cell.attr("itemsize")) <= 8) {
    return place_double(to_double(cell), ranges);
  }
  if (is_instance(cell, ranges.real)) return place_of(within_bounds(cell, ranges.bounds, false));
  return Place::outside;
}

std::size_t mark_cells(Any column, const std::vector<Bounds>& bounds,
                       std::span<std::uint8_t> flags) {
  const nb::object objects = column.attr("to_numpy")("dtype"_a = "object");
  const ArrayView<PyObject*> cells(objects, 1, "a data column");
  const CellRanges ranges{
      .bounds = bounds, .reals = real_ranges(bounds), .wholes = whole_ranges<std::int64_t>(bounds)};
  std::size_t count = 0;
  for (std::size_t row = 0; row < cells.size(); ++row) {
    if (place_cell(cells.values()[row], ranges) != Place::outside) continue;
    ++count;
    flags[row] = 1;
  }
  return count;
}

template <class T>
std::size_t mark_reals(Any values, const std::vector<Bounds>& bounds,
                       std::span<std::uint8_t> flags) {
  const ArrayView<T> view(values, 1, "a data column");
  return kernels::mark_outside(view.values(), std::span<const Range>(real_ranges(bounds)), flags);
}

template <class T>
std::size_t mark_wholes(std::span<const T> values, const std::vector<Bounds>& bounds,
                        std::span<const bool> missing, std::span<std::uint8_t> flags) {
  const std::vector<WholeRange<T>> ranges = whole_ranges<T>(bounds);
  return kernels::mark_outside(values, std::span<const WholeRange<T>>(ranges), missing, flags);
}

/// A column of whole numbers as 64-bit ones, signed or not, with the rows that hold none.
std::size_t mark_whole_column(Any values, bool is_unsigned, Any missing,
                              const std::vector<Bounds>& bounds, std::span<std::uint8_t> flags) {
  const std::optional<ArrayView<bool>> absent =
      missing.is_none() ? std::nullopt
                        : std::optional<ArrayView<bool>>(std::in_place, missing, 1, "a mask");
  const std::span<const bool> rows = absent ? absent->values() : std::span<const bool>();
  if (!is_unsigned) {
    const ArrayView<std::int64_t> view(values, 1, "a data column");
    return mark_wholes(view.values(), bounds, rows, flags);
  }
  const ArrayView<std::uint64_t> view(values, 1, "a data column");
  return mark_wholes(view.values(), bounds, rows, flags);
}

/// NumPy columns are walked in place where the kernel takes their type and widened exactly
/// otherwise; pandas' own integer and float columns are read with a mask of the rows without a
/// value. Every other column, decimals among them, is placed cell by cell.
std::size_t numpy_range_violations(Any column, Any dtype, const std::vector<Bounds>& bounds,
                                   std::span<std::uint8_t> flags) {
  const std::string kind = text_of(dtype.attr("kind"));
  const auto size = nb::cast<std::size_t>(dtype.attr("itemsize"));
  const nb::object values = column.attr("to_numpy")();
  if (kind == "f" && size == 8) return mark_reals<double>(values, bounds, flags);
  if (kind == "f" && size == 4) return mark_reals<float>(values, bounds, flags);
  if (kind == "f" && size < 8) {
    return mark_reals<double>(values.attr("astype")("float64"), bounds, flags);
  }
  if (kind == "i" && size == 4) {
    const ArrayView<std::int32_t> view(values, 1, "a data column");
    return mark_wholes(view.values(), bounds, {}, flags);
  }
  if (kind == "i" && size == 8) return mark_whole_column(values, false, nb::none(), bounds, flags);
  if (kind == "u" && size == 8) return mark_whole_column(values, true, nb::none(), bounds, flags);
  if (kind == "i" || kind == "u") {
    return mark_whole_column(values.attr("astype")("int64"), false, nb::none(), bounds, flags);
  }
  return mark_cells(column, bounds, flags);
}

std::size_t range_violations(Any column, Any constraint, std::span<std::uint8_t> flags) {
  const std::vector<Bounds> bounds = bounds_of(constraint);
  const nb::object dtype = column.attr("dtype");
  if (is_instance(dtype, imported("numpy", "dtype"))) {
    return numpy_range_violations(column, dtype, bounds, flags);
  }
  const nb::object types = imported("pandas.api.types");
  if (truthy(types.attr("is_bool_dtype")(dtype))) return mark_cells(column, bounds, flags);
  if (truthy(types.attr("is_integer_dtype")(dtype))) {
    const bool is_unsigned = truthy(types.attr("is_unsigned_integer_dtype")(dtype));
    const nb::object values =
        column.attr("to_numpy")("dtype"_a = is_unsigned ? "uint64" : "int64", "na_value"_a = 0);
    const nb::object missing = column.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
    return mark_whole_column(values, is_unsigned, missing, bounds, flags);
  }
  if (truthy(types.attr("is_float_dtype")(dtype))) {
    const nb::object values = column.attr("to_numpy")("dtype"_a = "float64",
                                                      "na_value"_a = imported("numpy").attr("nan"));
    return mark_reals<double>(values, bounds, flags);
  }
  return mark_cells(column, bounds, flags);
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
  m.loads({"decimal", "math", "numbers", "numpy", "pandas", "pandas.api.types"});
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
