// The drift check: counts the rows of a pandas frame that violate each data constraint.
//
// Columns of NumPy's and pandas' own numbers are walked by the range kernel, after the bounds have
// been stated exactly in the column's kind; Arrow's decimal columns are compared by Arrow, after
// the bounds have been stated on the column's grid of decimals. Other columns (decimals, long
// doubles, Python's whole numbers of any size, mixed objects) are read cell by cell: a number is
// compared by its exact value, and any other present cell violates a range. Allowed values are
// looked up alike: columns of doubles, of 64-bit whole numbers or of Arrow's decimals among the
// allowed numbers that their kind holds, any other column cell by cell. Numbers meet one another
// only as their exact values, so the caller's decimal context is neither consulted nor changed.
// Besides a flag a row shared by all constraints, a check holds at most its own column's temporary
// masks.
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
#include "support/frames.hpp"
#include "support/numeric/exact.hpp"

namespace corvane {
namespace {

using kernels::Range;
using kernels::WholeRange;

constexpr double infinity = std::numeric_limits<double>::infinity();

/// A range's bounds by their exact values, none for an open side.
struct Bounds {
  nb::object low;
  nb::object high;
};

nb::object exact_bound(Any bound) {
  return bound.is_none() ? nb::none() : exact_number(bound).value;
}

std::vector<Bounds> bounds_of(Any constraint) {
  std::vector<Bounds> bounds;
  for (const nb::object& range : elements(constraint["ranges"])) {
    const auto [low, high] = unpack<2>(range);
    bounds.push_back({exact_bound(low), exact_bound(high)});
  }
  return bounds;
}

/// Python's comparison, which is exact, and independent of the decimal context, between the exact
/// values of numbers.
bool holds(Any left, int operation, Any right) { return truthy(compare(left, operation, right)); }

bool within_bounds(Any number, const std::vector<Bounds>& bounds) {
  return std::ranges::any_of(bounds, [&](const Bounds& b) {
    return (b.low.is_none() || holds(b.low, Py_LE, number)) &&
           (b.high.is_none() || holds(number, Py_LE, b.high));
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
  const nb::object held = exact_number(nearest).value;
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

/// A cell that holds no number and that pandas takes for missing, such as its own NA.
bool is_missing(PyObject* cell) {
  const nb::object missing = imported("pandas", "isna")(nb::handle(cell));
  return PyBool_Check(missing.ptr()) && missing.ptr() == Py_True;
}

/// What a range check needs to place one cell of a column of objects.
struct CellRanges {
  const std::vector<Bounds>& bounds;
  std::vector<Range> reals;
  std::vector<WholeRange<std::int64_t>> wholes;
};

enum class Place { missing, inside, outside };

Place place_of(bool inside) { return inside ? Place::inside : Place::outside; }

Place place_whole(Any whole, const CellRanges& ranges) {
  int overflow = 0;
  const std::int64_t value = index_value(whole, overflow);
  if (overflow != 0) return place_of(within_bounds(whole, ranges.bounds));
  return place_of(kernels::within(value, ranges.wholes));
}

Place place_double(double value, const CellRanges& ranges) {
  return std::isnan(value) ? Place::missing : place_of(kernels::within(value, ranges.reals));
}

/// Numbers of every kind are placed by their exact value; truth values, text and whatever else
/// is present violate a range. Floats and whole numbers, the common cells, are placed natively.
Place place_cell(Any cell, const CellRanges& ranges) {
  PyObject* const p = cell.ptr();
  if (cell.is_none()) return Place::missing;
  if (PyBool_Check(p) || PyUnicode_Check(p)) return Place::outside;
  if (PyFloat_Check(p)) return place_double(PyFloat_AS_DOUBLE(p), ranges);
  if (PyLong_Check(p)) return place_whole(cell, ranges);
  const ExactNumber number = exact_number(cell);
  if (number.held == Held::missing) return Place::missing;
  if (number.held == Held::nothing) return is_missing(p) ? Place::missing : Place::outside;
  if (PyBool_Check(number.value.ptr())) return Place::outside;
  if (PyLong_Check(number.value.ptr())) return place_whole(number.value, ranges);
  return place_of(within_bounds(number.value, ranges.bounds));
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

/// Whether a bound is an exact number that a decimal grid takes: a whole number, a fraction or a
/// finite decimal.
bool is_grid_bound(Any bound) {
  if (bound.is_none()) return true;
  if (PyBool_Check(bound.ptr())) return false;
  if (PyLong_Check(bound.ptr()) || is_instance(bound, imported("fractions", "Fraction"))) {
    return true;
  }
  return is_instance(bound, imported("decimal", "Decimal")) && truthy(bound.attr("is_finite")());
}

/// The bound times 10 to the scale, rounded up for a low bound and down for a high one: the
/// unscaled value of the nearest cell on its side. A decimal is shifted in a context of its own
/// digits and of the widest exponents, exactly and without the caller's context; a decimal of a
/// huge negative exponent is rounded without its digits being expanded.
nb::object unscaled(Any bound, std::int64_t scale, bool low) {
  nb::object shifted;
  if (is_instance(bound, imported("decimal", "Decimal"))) {
    const nb::object decimal = imported("decimal");
    const std::size_t digits = nb::len(nb::object(bound.attr("as_tuple")().attr("digits")));
    const nb::object context = decimal.attr("Context")(
        "prec"_a = std::max<std::size_t>(digits, 1), "Emin"_a = decimal.attr("MIN_EMIN"),
        "Emax"_a = decimal.attr("MAX_EMAX"), "traps"_a = nb::list());
    shifted = bound.attr("scaleb")(scale, "context"_a = context);
  } else {
    shifted = checked(PyNumber_Multiply(
        bound.ptr(), nb::object(builtin("pow")(nb::int_(10), nb::int_(scale))).ptr()));
  }
  return imported("math", low ? "ceil" : "floor")(shifted);
}

/// The least and the largest value of an Arrow decimal type: the multiples of 10 to the minus
/// scale of at most `precision` digits. Made from their text, which no decimal context rounds.
struct Limits {
  nb::object least;
  nb::object most;
};

Limits limits_of(Any type) {
  const std::string nines(static_cast<std::size_t>(to_integer(type.attr("precision"))), '9');
  const nb::object decimal = imported("decimal", "Decimal");
  const nb::str digits(nines.c_str());
  const auto scale = to_integer(type.attr("scale"));
  return {decimal(formatted("-{}E{}", digits, -scale)),
          decimal(formatted("{}E{}", digits, -scale))};
}

/// The decimal of the column's type whose unscaled value is `whole`.
nb::object grid_decimal(Any whole, Any type) {
  return imported("decimal", "Decimal")(formatted("{}E{}", whole, -to_integer(type.attr("scale"))));
}

/// One side of a range on a decimal column's grid: the scalar of the column's type to compare
/// with, or, for a bound beyond every cell, whether the side is open or holds no cell.
struct GridSide {
  nb::object scalar;
  bool holds_none = false;
};

/// A bound beyond the type's values is compared before it is rounded, so that a decimal of a huge
/// exponent is never expanded into its digits.
GridSide grid_side(Any bound, Any type, bool low) {
  if (bound.is_none()) return {nb::none()};
  const Limits limits = limits_of(type);
  if (holds(bound, low ? Py_GT : Py_LT, low ? limits.most : limits.least)) {
    return {nb::none(), true};
  }
  if (holds(bound, low ? Py_LT : Py_GT, low ? limits.least : limits.most)) return {nb::none()};
  const nb::object whole = unscaled(bound, to_integer(type.attr("scale")), low);
  return {imported("pyarrow", "scalar")(grid_decimal(whole, type), "type"_a = type)};
}

/// The number as a decimal of the column's type, when the type holds it exactly.
std::optional<nb::object> grid_cell(Any number, Any type) {
  const Limits limits = limits_of(type);
  if (holds(number, Py_LT, limits.least) || holds(number, Py_GT, limits.most)) return std::nullopt;
  const std::int64_t scale = to_integer(type.attr("scale"));
  const nb::object whole = unscaled(number, scale, true);
  if (!equals(whole, unscaled(number, scale, false))) return std::nullopt;
  return grid_decimal(whole, type);
}

bool is_arrow_decimal(Any dtype) {
  return is_instance(dtype, imported("pandas", "ArrowDtype")) &&
         truthy(imported("pyarrow.types", "is_decimal")(dtype.attr("pyarrow_dtype")));
}

/// A column of Arrow's decimals, compared in Arrow's own exact arithmetic with the bounds stated
/// on its grid; none where Arrow cannot compare it (a negative scale) or a bound is of another
/// kind, which the walk cell by cell then places.
std::optional<std::size_t> mark_arrow_decimals(Any column, const std::vector<Bounds>& bounds,
                                               std::span<std::uint8_t> flags) {
  const nb::object type = column.attr("dtype").attr("pyarrow_dtype");
  if (to_integer(type.attr("scale")) < 0) return std::nullopt;
  for (const Bounds& b : bounds) {
    if (!is_grid_bound(b.low) || !is_grid_bound(b.high)) return std::nullopt;
  }
  const nb::object compute = imported("pyarrow.compute");
  const nb::object cells = column.attr("array").attr("__arrow_array__")();
  // A missing cell violates nothing; a present one is compared, and so never null.
  nb::object allowed = compute.attr("is_null")(cells);
  for (const Bounds& b : bounds) {
    const GridSide low = grid_side(b.low, type, true);
    const GridSide high = grid_side(b.high, type, false);
    if (low.holds_none || high.holds_none) continue;
    if (low.scalar.is_none() && high.scalar.is_none()) return 0;
    nb::object inside = low.scalar.is_none()
                            ? nb::none()
                            : nb::object(compute.attr("greater_equal")(cells, low.scalar));
    if (!high.scalar.is_none()) {
      const nb::object below = compute.attr("less_equal")(cells, high.scalar);
      inside = inside.is_none() ? below : nb::object(compute.attr("and_kleene")(inside, below));
    }
    allowed = compute.attr("or_kleene")(allowed, inside);
  }
  const nb::object mask = allowed.attr("to_numpy")("zero_copy_only"_a = false);
  const ArrayView<bool> view(mask, 1, "a mask");
  return kernels::mark_disallowed(view.values(), flags);
}

/// How a column that is not NumPy's own holds its numbers, as the kernels read them: pandas' own
/// and Arrow's integer and float columns. Every other column is read cell by cell.
enum class Numbers { reals, signed_wholes, unsigned_wholes, cells };

Numbers numbers_of_dtype(Any dtype) {
  const nb::object types = imported("pandas.api.types");
  if (truthy(types.attr("is_bool_dtype")(dtype))) return Numbers::cells;
  if (truthy(types.attr("is_integer_dtype")(dtype))) {
    return truthy(types.attr("is_unsigned_integer_dtype")(dtype)) ? Numbers::unsigned_wholes
                                                                  : Numbers::signed_wholes;
  }
  return truthy(types.attr("is_float_dtype")(dtype)) ? Numbers::reals : Numbers::cells;
}

/// The same for NumPy's columns; those of long doubles are read cell by cell.
Numbers numbers_of_column(Any column) {
  const nb::object dtype = column.attr("dtype");
  if (!is_instance(dtype, imported("numpy", "dtype"))) return numbers_of_dtype(dtype);
  const std::string kind = text_of(dtype.attr("kind"));
  if (kind == "f" && nb::cast<std::size_t>(dtype.attr("itemsize")) <= 8) return Numbers::reals;
  if (kind == "i") return Numbers::signed_wholes;
  return kind == "u" ? Numbers::unsigned_wholes : Numbers::cells;
}

/// A column of whole numbers as 64-bit ones; the rows without a value hold 0.
nb::object wholes_of(Any column, bool is_unsigned) {
  return column.attr("to_numpy")("dtype"_a = is_unsigned ? "uint64" : "int64", "na_value"_a = 0);
}

/// A column of real numbers as doubles; the rows without a value hold NaN.
nb::object reals_of(Any column) {
  return column.attr("to_numpy")("dtype"_a = "float64",
                                 "na_value"_a = imported("numpy").attr("nan"));
}

nb::object missing_of(Any column) {
  return column.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
}

std::size_t range_violations(Any column, Any constraint, std::span<std::uint8_t> flags) {
  const std::vector<Bounds> bounds = bounds_of(constraint);
  const nb::object dtype = column.attr("dtype");
  if (is_instance(dtype, imported("numpy", "dtype"))) {
    return numpy_range_violations(column, dtype, bounds, flags);
  }
  if (is_arrow_decimal(dtype)) {
    if (const std::optional<std::size_t> count = mark_arrow_decimals(column, bounds, flags)) {
      return *count;
    }
  }
  const Numbers numbers = numbers_of_dtype(dtype);
  if (numbers == Numbers::cells) return mark_cells(column, bounds, flags);
  if (numbers == Numbers::reals) return mark_reals<double>(reals_of(column), bounds, flags);
  const bool is_unsigned = numbers == Numbers::unsigned_wholes;
  return mark_whole_column(wholes_of(column, is_unsigned), is_unsigned, missing_of(column), bounds,
                           flags);
}

/// The values that a categories constraint allows, each number by its exact value. Texts are
/// looked up natively; so are doubles, and columns of doubles or of 64-bit whole numbers are
/// looked up among the allowed numbers that their kind holds.
struct Allowed {
  // The views point into the constraint's own texts, which outlive the walk.
  std::unordered_set<std::string_view> texts;
  std::unordered_set<double> doubles;
  nb::list reals;
  nb::list wholes;
  nb::set numbers;
};

/// The number as a double, when a double holds it exactly.
std::optional<double> double_of(Any exact) {
  const std::optional<double> nearest = try_except(
      PyExc_OverflowError, [&] { return std::optional<double>(to_double(exact)); },
      [](Any /*error*/) { return std::optional<double>(); });
  if (!nearest || !equals(exact_number(*nearest).value, exact)) return std::nullopt;
  return nearest;
}

/// The number as a whole one, when it is one that 64 bits hold, signed or not. A decimal of a huge
/// exponent is compared before it is rounded, so its digits are never expanded.
std::optional<nb::object> whole_of(Any exact) {
  const nb::int_ least(std::numeric_limits<std::int64_t>::min());
  const nb::int_ most(std::numeric_limits<std::uint64_t>::max());
  if (holds(exact, Py_LT, least) || holds(exact, Py_GT, most)) return std::nullopt;
  nb::object whole = imported("math", "floor")(exact);
  if (!equals(whole, exact)) return std::nullopt;
  return whole;
}

void allow_text(Any text, Allowed& allowed) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  // A text without UTF-8 form matches only cells like it, which Python compares.
  if (bytes == nullptr) {
    PyErr_Clear();
    return;
  }
  allowed.texts.emplace(bytes, static_cast<std::size_t>(size));
}

Allowed allowed_of(Any values) {
  Allowed allowed;
  for (const Any value : values) {
    if (nb::isinstance<nb::str>(value)) {
      allow_text(value, allowed);
      continue;
    }
    const ExactNumber number = exact_number(value);
    if (number.held != Held::number) continue;
    allowed.numbers.add(number.value);
    if (const std::optional<double> real = double_of(number.value)) {
      allowed.doubles.insert(*real);
      allowed.reals.append(*real);
    }
    if (const std::optional<nb::object> whole = whole_of(number.value)) {
      allowed.wholes.append(*whole);
    }
  }
  return allowed;
}

bool is_allowed(PyObject* cell, const Allowed& allowed, Any values) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(cell) ? PyUnicode_AsUTF8AndSize(cell, &size) : nullptr;
  if (text != nullptr) return allowed.texts.contains({text, static_cast<std::size_t>(size)});
  if (PyUnicode_Check(cell)) {
    PyErr_Clear();  // Text that has no UTF-8 form is compared by Python instead.
    return contains(values, nb::handle(cell));
  }
  if (PyFloat_Check(cell)) {
    const double value = PyFloat_AS_DOUBLE(cell);
    return std::isnan(value) || allowed.doubles.contains(value);
  }
  const ExactNumber number = exact_number(nb::handle(cell));
  if (number.held == Held::number) return contains(allowed.numbers, number.value);
  return number.held == Held::missing || is_missing(cell);
}

/// Cells of any kind: texts and numbers are looked up as said above, missing cells are allowed,
/// and any other cell is not. The gaps of pandas' nullable and Arrow columns arrive as its one NA,
/// which is passed over as None is: asking pandas about each gap would cost a call a row.
std::size_t cell_violations(Any column, const Allowed& allowed, Any values,
                            std::span<std::uint8_t> flags) {
  const nb::object objects = column.attr("to_numpy")("dtype"_a = "object");
  const ArrayView<PyObject*> cells(objects, 1, "a data column");
  const nb::object na = imported("pandas", "NA");
  std::size_t count = 0;
  std::size_t row = 0;
  for (PyObject* cell : cells.values()) {
    const std::size_t at = row++;
    if (cell == Py_None || cell == na.ptr()) continue;
    const bool disallowed = !is_allowed(cell, allowed, values);
    count += static_cast<std::size_t>(disallowed);
    flags[at] |= static_cast<std::uint8_t>(disallowed);
  }
  return count;
}

/// The allowed whole numbers that the column's kind holds, as an array of it.
nb::object wholes_in(const Allowed& allowed, bool is_unsigned) {
  const nb::int_ boundary(is_unsigned ? 0 : std::numeric_limits<std::int64_t>::max());
  nb::list held;
  for (const Any whole : allowed.wholes) {
    if (holds(whole, is_unsigned ? Py_GE : Py_LE, boundary)) held.append(whole);
  }
  return imported("numpy", "array")(held, "dtype"_a = is_unsigned ? "uint64" : "int64");
}

/// A column of Arrow's decimals, looked up by Arrow among the allowed numbers that its type holds;
/// none where Arrow cannot compare it (a negative scale) or a number is of another kind, which the
/// walk cell by cell then looks up.
std::optional<std::size_t> arrow_decimal_violations(Any column, const Allowed& allowed,
                                                    std::span<std::uint8_t> flags) {
  nb::object type = column.attr("dtype").attr("pyarrow_dtype");
  if (to_integer(type.attr("scale")) < 0) return std::nullopt;
  nb::list held;
  for (const Any number : allowed.numbers) {
    // A truth value equals the number 1 or 0, as the cells' own comparison has it.
    const nb::object value =
        PyBool_Check(number.ptr()) ? builtin("int")(number) : nb::borrow(number);
    if (!is_grid_bound(value)) {
      if (is_instance(value, imported("decimal", "Decimal"))) continue;  // an infinity
      return std::nullopt;
    }
    if (const std::optional<nb::object> cell = grid_cell(value, type)) held.append(*cell);
  }
  const nb::object compute = imported("pyarrow.compute");
  nb::object cells = column.attr("array").attr("__arrow_array__")();
  // Arrow looks up decimals of 128 bits or more only; the narrower ones widen exactly.
  if (to_integer(type.attr("bit_width")) < 128) {
    type = imported("pyarrow", "decimal128")(type.attr("precision"), type.attr("scale"));
    cells = cells.attr("cast")(type);
  }
  const nb::object found = compute.attr("is_in")(
      cells, "value_set"_a = imported("pyarrow", "array")(held, "type"_a = type));
  const nb::object mask = compute.attr("or_")(found, compute.attr("is_null")(cells));
  const ArrayView<bool> view(mask.attr("to_numpy")("zero_copy_only"_a = false), 1, "a mask");
  return kernels::mark_disallowed(view.values(), flags);
}

/// A column of Arrow's texts (pandas' own on Arrow storage included), looked up by Arrow among the
/// allowed texts; none for any other column. A text cell meets only the texts among the values, as
/// it does in the walk cell by cell, which would first make a Python text of every cell.
std::optional<std::size_t> arrow_text_violations(Any column, Any values,
                                                 std::span<std::uint8_t> flags) {
  const nb::object dtype = column.attr("dtype");
  const nb::object pandas = imported("pandas");
  const bool arrow = is_instance(dtype, pandas.attr("ArrowDtype")) ||
                     (is_instance(dtype, pandas.attr("StringDtype")) &&
                      equals(dtype.attr("storage"), nb::str("pyarrow")));
  if (!arrow) return std::nullopt;
  const nb::object cells = imported("pyarrow", "array")(column.attr("array"));
  const nb::object types = imported("pyarrow.types");
  const nb::object type = cells.attr("type");
  if (!truthy(types.attr("is_string")(type)) && !truthy(types.attr("is_large_string")(type))) {
    return std::nullopt;
  }
  // A text without UTF-8 form meets no Arrow text, and Arrow cannot hold it: it is left out.
  nb::list texts;
  for (const Any value : values) {
    if (!nb::isinstance<nb::str>(value)) continue;
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) == nullptr) {
      PyErr_Clear();
      continue;
    }
    texts.append(value);
  }
  const nb::object compute = imported("pyarrow.compute");
  const nb::object allowed = imported("pyarrow", "array")(texts, "type"_a = type);
  const nb::object found = compute.attr("is_in")(cells, "value_set"_a = allowed);
  const nb::object mask = compute.attr("or_")(found, compute.attr("is_null")(cells));
  const ArrayView<bool> view(mask.attr("to_numpy")("zero_copy_only"_a = false), 1, "a mask");
  return kernels::mark_disallowed(view.values(), flags);
}

std::size_t category_violations(Any column, Any constraint, std::span<std::uint8_t> flags);

/// A pandas category column, looked up by its categories, each once, and then by the rows' codes;
/// none for any other column. The categories are checked as a column of their own kind.
std::optional<std::size_t> categorical_violations(Any column, Any constraint,
                                                  std::span<std::uint8_t> flags) {
  if (!is_instance(column.attr("dtype"), imported("pandas", "CategoricalDtype"))) {
    return std::nullopt;
  }
  const nb::object categories = imported("pandas", "Series")(column.attr("cat").attr("categories"));
  const NewArray<std::uint8_t> refused({static_cast<std::size_t>(nb::len(categories))});
  std::ranges::fill(refused.values(), 0);
  category_violations(categories, constraint, refused.values());
  const nb::object codes = column.attr("cat").attr("codes").attr("to_numpy")("dtype"_a = "int64");
  const ArrayView<std::int64_t> view(codes, 1, "category codes");
  std::size_t count = 0;
  std::size_t row = 0;
  for (const std::int64_t code : view.values()) {
    const std::size_t at = row++;
    // A gap's code is -1, and a gap is allowed.
    if (code < 0 || refused.values()[static_cast<std::size_t>(code)] == 0) continue;
    ++count;
    flags[at] = 1;
  }
  return count;
}

std::size_t category_violations(Any column, Any constraint, std::span<std::uint8_t> flags) {
  const nb::object values = constraint["values"];
  if (const std::optional<std::size_t> count = categorical_violations(column, constraint, flags)) {
    return *count;
  }
  if (const std::optional<std::size_t> count = arrow_text_violations(column, values, flags)) {
    return *count;
  }
  const Allowed allowed = allowed_of(values);
  if (is_arrow_decimal(column.attr("dtype"))) {
    if (const std::optional<std::size_t> count = arrow_decimal_violations(column, allowed, flags)) {
      return *count;
    }
  }
  const Numbers numbers = numbers_of_column(column);
  if (numbers == Numbers::cells) return cell_violations(column, allowed, values, flags);
  const nb::object isin = imported("numpy", "isin");
  const bool is_unsigned = numbers == Numbers::unsigned_wholes;
  const nb::object found =
      numbers == Numbers::reals
          ? isin(reals_of(column), imported("numpy", "array")(allowed.reals, "dtype"_a = "float64"))
          : isin(wholes_of(column, is_unsigned), wholes_in(allowed, is_unsigned));
  const ArrayView<bool> mask(found | missing_of(column), 1, "a mask");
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
  // pandas can neither select nor compare Arrow's views: they are read as the texts they hold.
  const nb::object frame = without_arrow_views(payload_df);
  const std::vector<nb::object> constraints = selected(constraint_set, frame, feature_columns);
  const std::size_t rows = nb::len(frame);
  const NewArray<std::uint8_t> violating({rows});
  std::ranges::fill(violating.values(), 0);
  nb::dict violations;
  for (const nb::object& constraint : constraints) {
    check_signals();
    const nb::object column = frame[constraint["column"]];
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
  m.loads({"decimal", "fractions", "math", "numbers", "numpy", "pandas", "pandas.api.types"});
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
