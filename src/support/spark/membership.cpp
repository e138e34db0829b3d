#include "support/spark/membership.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "support/numeric/exact.hpp"
#include "support/plain/values.hpp"

namespace corvane {
namespace {

nb::object functions() { return imported("pyspark.sql.functions"); }

bool is_type(Any type, const char* kind) {
  return is_instance(type, imported("pyspark.sql.types", kind));
}

/// The type of the literal of Python's durations, which Spark's comparison meets with no other.
constexpr const char* duration_type = "interval day to second";

/// The Spark type of a plain value's literal, by its name, for the values whose literal has an
/// atomic type; otherwise the value's Python type. A whole number is an int literal when it fits
/// 32 bits and a bigint one otherwise.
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

bool kind_is(Any kind, const char* name) {
  return nb::isinstance<nb::str>(kind) && equals(kind, nb::str(name));
}

/// The literal that compares as the value does.
nb::object literal_of(const Plain& plain) {
  // Spark's literal of a date-time without a zone would read it in the process's time zone.
  if (kind_is(plain.kind, "timestamp_ntz")) {
    return functions().attr("lit")(plain.value.attr("isoformat")()).attr("cast")("timestamp_ntz");
  }
  nb::object literal = functions().attr("lit")(plain.value);
  if (kind_is(plain.kind, "float")) literal = literal.attr("cast")("float");
  return literal;
}

/// The value as a frame's column of its kind holds it. The frame's rows travel pickled, and the JVM
/// unpickles values of the built-in types only, not of a subclass such as an enumeration's. A date
/// or a time is read by its fields before it travels.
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

/// The digits of a whole number, as Spark counts the precision of its literal.
std::size_t digits_of(Any whole) { return nb::len(builtin("str")(builtin("abs")(whole))); }

/// The type of a decimal's literal: its digits and its scale, where a positive exponent makes a
/// whole number of scale 0. None for a value that no literal holds: not finite, or more digits than
/// a decimal type has.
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

/// The kind of a number that no Spark literal holds; `as_compared` reads it against the column.
constexpr const char* beyond_literals = "exact";

nb::object fraction_of(Any number) { return imported("fractions", "Fraction")(number); }

Plain null_value() { return {nb::none(), nb::none()}; }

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

/// A moment or duration that no Spark time holds: it equals no cell, but has the kind of its own,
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

/// A caller's value read in its own kind. A NumPy scalar is the plain value it holds, as `lit`
/// would make each one a literal cast to the type of its dtype (several calls to the JVM a value,
/// and a list of them a thousand casts to fold) and refuses the unsigned and the odd-sized ones; a
/// 32-bit float keeps its own kind, as text compared with it is read as a float.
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

/// The casts that make a set test read a column and a group of values as comparing the column with
/// each value reads them outside ANSI mode; none where Spark reads both alike.
struct Casts {
  nb::object column = nb::none();
  nb::object values = nb::none();
};

/// Whether the kind names a numeric Spark type; a whole decimal's kind is its type.
bool is_number(Any kind) {
  for (const char* name : {"tinyint", "smallint", "int", "bigint", "float", "double", "decimal"}) {
    if (kind_is(kind, name)) return true;
  }
  return nb::isinstance<nb::str>(kind) && truthy(kind.attr("startswith")("decimal("));
}

/// The kind by which a value is grouped: its literal's, except that a decimal without a fraction
/// is a kind of its own type. Outside ANSI mode Spark reads text compared with such a decimal as a
/// decimal of the value's type, which reads digits of every script, and text compared with any
/// other decimal as a double, which does not.
nb::object group_kind(const Plain& plain) {
  if (!kind_is(plain.kind, "decimal")) return plain.kind;
  nb::object type = decimal_type(plain.value);
  if (type.is_none() || to_integer(plain.value.attr("as_tuple")().attr("exponent")) < 0) {
    return plain.kind;
  }
  return type;
}

/// Whether a value of this kind may be a truth value or a number.
bool meets_truth_or_number(Any kind) { return kind_is(kind, "boolean") || is_number(kind); }

/// Whether a value of this kind and a column of this type are a truth value and a number, which
/// Spark compares for equality outside ANSI mode only, and orders in neither mode.
bool truth_and_number(Any column_type, Any kind) {
  return (kind_is(kind, "boolean") && is_type(column_type, "NumericType")) ||
         (is_number(kind) && is_type(column_type, "BooleanType"));
}

/// A truth value and a number meet as they do in Spark's comparison outside ANSI mode, the truth
/// value counting as the number 1 or 0, in both modes: in ANSI mode Spark refuses the pair. So a
/// truth value meets a numeric column as the integer 1 or 0, and a number meets a truth-valued
/// column as true where it equals 1, false where it equals 0, and as none, which equals nothing,
/// otherwise; NaN equals neither. Spark fails in both modes on a decimal between -1 and 1 that is
/// not 0, whose type holds no 1 for the truth value to be cast to, so that is a `ValueError` naming
/// the column `name`. Every other pair stays as it is.
Plain truth_or_number(Any column_type, Plain plain, Any name) {
  if (!truth_and_number(column_type, plain.kind)) return plain;
  if (kind_is(plain.kind, "boolean")) {
    return {nb::int_(truthy(plain.value) ? 1 : 0), nb::str("int")};
  }
  const bool decimal = kind_is(plain.kind, "decimal");
  if (decimal && decimal_type(plain.value).is_none()) return plain;
  for (const bool truth : {true, false}) {
    if (equals(plain.value, nb::int_(truth ? 1 : 0))) return {nb::bool_(truth), nb::str("boolean")};
  }
  if (decimal && truthy(compare(builtin("abs")(plain.value), Py_LT, nb::int_(1)))) {
    raise(PyExc_ValueError,
          "the value {!r} cannot be compared with the truth-valued column {!r}: Spark casts no "
          "truth value to {}",
          plain.value, name, decimal_type(plain.value));
  }
  return {nb::none(), plain.kind};
}

/// The families of values that Spark compares among themselves.
enum class Family { number, truth, text, binary, date, duration, other };

Family value_family(Any kind) {
  if (kind_is(kind, beyond_literals) || is_number(kind)) return Family::number;
  if (kind_is(kind, "boolean")) return Family::truth;
  if (kind_is(kind, "string")) return Family::text;
  if (kind_is(kind, "binary")) return Family::binary;
  for (const char* name : {"date", "timestamp", "timestamp_ntz"}) {
    if (kind_is(kind, name)) return Family::date;
  }
  if (kind_is(kind, duration_type)) return Family::duration;
  return Family::other;
}

/// The family of an atomic column of one of the kinds that callers' values meet; none for any
/// other column, which Spark alone judges.
std::optional<Family> column_family(Any type) {
  if (is_type(type, "NumericType")) return Family::number;
  if (is_type(type, "BooleanType")) return Family::truth;
  if (is_type(type, "StringType") || is_type(type, "CharType") || is_type(type, "VarcharType")) {
    return Family::text;
  }
  if (is_type(type, "BinaryType")) return Family::binary;
  if (is_type(type, "DateType") || is_type(type, "TimestampType") ||
      is_type(type, "TimestampNTZType")) {
    return Family::date;
  }
  if (is_type(type, "DayTimeIntervalType")) return Family::duration;
  return std::nullopt;
}

/// Whether Spark compares values of the two families, in either mode: text with every family,
/// numbers with truth values, and each family with itself.
bool comparable(Family column, Family value) {
  if (value == Family::other) return false;
  // Spark reads no text, nor any other value, as a length of time.
  if (column == Family::duration || value == Family::duration) return column == value;
  if (column == value || column == Family::text || value == Family::text) return true;
  return (column == Family::number && value == Family::truth) ||
         (column == Family::truth && value == Family::number);
}

/// The range of a whole-number column's type.
std::pair<nb::object, nb::object> whole_range(Any type) {
  int bits = 64;
  if (is_type(type, "ByteType")) bits = 8;
  if (is_type(type, "ShortType")) bits = 16;
  if (is_type(type, "IntegerType")) bits = 32;
  const nb::object high = builtin("pow")(nb::int_(2), nb::int_(bits - 1));
  return {-high, high - nb::int_(1)};
}

/// A finite fraction as the decimal of the fewest places that holds it exactly; none where no
/// decimal of at most 38 digits does.
nb::object exact_decimal(Any fraction) {
  constexpr int most_digits = 38;
  nb::object scaled = nb::borrow(fraction);
  int places = 0;
  while (!equals(scaled.attr("denominator"), nb::int_(1))) {
    if (++places > most_digits) return nb::none();
    scaled = scaled * nb::int_(10);
  }
  const nb::object whole = scaled.attr("numerator");
  if (digits_of(whole) > most_digits) return nb::none();
  const nb::object digits =
      builtin("tuple")(builtin("map")(builtin("int"), builtin("str")(builtin("abs")(whole))));
  const int sign = truthy(compare(whole, Py_LT, nb::int_(0))) ? 1 : 0;
  return imported("decimal", "Decimal")(nb::make_tuple(sign, digits, -places));
}

/// A number that no literal holds, against a column of the type: the literal of the column's own
/// type that equals it, a null where no value of that type does, as Spark's comparison of two
/// numbers is exact where both types hold them. A text column reads its text as the value's type,
/// which is a decimal where 38 digits hold the value; beyond that no literal holds it.
Plain exact_against(Any column_type, Any fraction, Any name, Any given) {
  const bool whole = equals(fraction.attr("denominator"), nb::int_(1));
  if (column_family(column_type) == Family::truth) {
    for (const bool truth : {true, false}) {
      if (equals(fraction, nb::int_(truth ? 1 : 0))) return {nb::bool_(truth), nb::str("boolean")};
    }
    return null_value();
  }
  if (column_family(column_type) == Family::text) {
    const nb::object decimal = exact_decimal(fraction);
    if (decimal.is_none()) {
      raise(PyExc_ValueError,
            "the value {!r} cannot be compared with the text column {!r}: no Spark literal holds "
            "it",
            given, name);
    }
    return {decimal, nb::str("decimal")};
  }
  if (is_type(column_type, "IntegralType")) {
    const auto [low, high] = whole_range(column_type);
    if (!whole || truthy(compare(fraction, Py_LT, low)) || truthy(compare(fraction, Py_GT, high))) {
      return null_value();
    }
    return {fraction.attr("numerator"), nb::str("bigint")};
  }
  if (is_type(column_type, "DecimalType")) {
    const nb::object decimal = exact_decimal(fraction);
    if (decimal.is_none()) return null_value();
    const std::int64_t scale = to_integer(column_type.attr("scale"));
    const std::int64_t precision = to_integer(column_type.attr("precision"));
    const nb::object parts = decimal.attr("as_tuple")();
    const auto places = -to_integer(parts.attr("exponent"));
    const auto digits = static_cast<std::int64_t>(nb::len(nb::object(parts.attr("digits"))));
    if (places > scale || digits - places > precision - scale) return null_value();
    return {decimal, nb::str("decimal")};
  }
  // A floating column: the double or float that equals the value, if one does.
  const bool single = is_type(column_type, "FloatType");
  const double largest = single ? std::numeric_limits<float>::max() : 0.0;
  double nearest = 0.0;
  try {
    nearest = to_double(fraction);
  } catch (const nb::python_error&) {
    return null_value();  // beyond every double
  }
  if (single && std::abs(nearest) > largest) return null_value();
  const nb::object held = single ? imported("numpy", "float32")(nearest).attr("item")()
                                 : nb::object(nb::float_(nearest));
  if (!std::isfinite(to_double(held)) || !equals(fraction_of(held), fraction)) return null_value();
  return {held, nb::str(single ? "float" : "double")};
}

/// A value where it meets a column of the type: refused where Spark cannot compare its kind with
/// the type, a number that no literal holds read against the type, a truth value and a number as
/// below; every other value as it is.
Plain as_compared(Any column_type, Plain plain, Any name, Any given) {
  if (plain.kind.is_none()) return plain;
  const std::optional<Family> column = column_family(column_type);
  if (column && !comparable(*column, value_family(plain.kind))) {
    raise(PyExc_ValueError, "the value {!r} cannot be compared with the column {!r} of type {}",
          given, name, column_type.attr("simpleString")());
  }
  if (plain.value.is_none()) return plain;
  if (kind_is(plain.kind, beyond_literals)) {
    if (!column) {
      raise(PyExc_ValueError,
            "the value {!r} cannot be compared with the column {!r}: no Spark "
            "literal holds it",
            given, name);
    }
    return exact_against(column_type, plain.value, name, given);
  }
  if (meets_truth_or_number(plain.kind)) return truth_or_number(column_type, plain, name);
  return plain;
}

Casts comparison_casts(Any column_type, Any kind) {
  // A value of any other kind meets the column as Spark's set coercion decides, in both forms.
  if (!nb::isinstance<nb::str>(kind)) return {};
  if (is_type(column_type, "StringType")) {
    if (kind_is(kind, "string")) return {};
    // No decimal type holds every number that a text may spell.
    if (kind_is(kind, "decimal")) return {nb::str("double"), nb::str("double")};
    // The text is read as the value's type, a whole decimal's included; the values already have
    // it.
    return {nb::borrow(kind), nb::none()};
  }
  // Text meets a numeric column as the number that `TextReadings` read from it, so here it meets
  // a column of another atomic type, which it is read as.
  if (kind_is(kind, "string") && is_type(column_type, "AtomicType")) {
    return {nb::borrow(column_type), nb::borrow(column_type)};
  }
  return {};
}

nb::object balanced(const std::vector<nb::object>& tests, std::size_t first, std::size_t end) {
  if (end - first == 1) return tests[first];
  const std::size_t middle = first + (end - first) / 2;
  return balanced(tests, first, middle) | balanced(tests, middle, end);
}

}  // namespace

bool ansi_mode(Any df) {
  const nb::object setting =
      df.attr("sparkSession").attr("conf").attr("get")("spark.sql.ansi.enabled");
  return !equals(setting.attr("lower")(), nb::str("false"));
}

nb::object any_of(const std::vector<nb::object>& tests) { return balanced(tests, 0, tests.size()); }

const nb::object& Membership::type() {
  if (!type_.is_valid()) type_ = df_.attr("schema")[name_].attr("dataType");
  return type_;
}

void Membership::add_value(Any value, std::size_t position) {
  column();
  const Plain plain = plain_value(value);
  if (plain.kind.is_none()) return;
  if (!texts_.note(name_, plain.value).is_none()) {
    waiting_.push_back({plain.value, position});
    return;
  }
  add_plain(as_compared(type(), plain, name_, value), position);
}

void Membership::read_texts() {
  for (const Text& text : std::exchange(waiting_, {})) {
    const nb::object number = texts_.value_for(name_, text.text);
    add_plain(as_compared(type(), plain_value(number), name_, text.text), text.position);
  }
}

void Membership::add_plain(Plain plain, std::size_t position) {
  if (plain.value.is_none()) return;
  const nb::object literal = literal_of(plain);
  const nb::object kind = group_kind(plain);
  auto group = std::find_if(groups_.begin(), groups_.end(),
                            [&](const Group& known) { return equals(known.kind, kind); });
  if (group == groups_.end()) group = groups_.insert(groups_.end(), {kind, nb::list(), position});
  group->literals.append(literal);
  group->last = position;
}

void Membership::add_condition(nb::object test, std::size_t position) {
  conditions_.push_back({std::move(test), position});
}

void Membership::add_range(Any low, Any high, std::size_t position) {
  nb::list bounds;
  for (const Any bound : {low, high}) {
    const Plain plain = plain_value(bound);
    if (meets_truth_or_number(plain.kind) && truth_and_number(type(), plain.kind)) {
      raise(PyExc_ValueError,
            "the range [{!r}, {!r}] cannot be compared with the column {!r}: Spark orders no truth "
            "value among numbers",
            low, high, name_);
    }
    // A bound that no literal holds would have to be placed among the column's values.
    if (kind_is(plain.kind, beyond_literals)) {
      raise(PyExc_ValueError,
            "the range [{!r}, {!r}] cannot be compared with the column {!r}: no Spark literal "
            "holds the bound {!r}",
            low, high, name_, bound);
    }
    bounds.append(plain.value.is_none() ? nb::none() : literal_of(plain));
  }
  add_condition(column().attr("between")(bounds[0], bounds[1]), position);
}

nb::object Membership::set_test(const Group& group) {
  // One value is tested as the comparison itself, which needs no setting.
  if (nb::len(group.literals) == 1) return compare(column_.get(), Py_EQ, group.literals[0]);
  if (!read_setting_) {
    read_setting_ = true;
    column_type_ = ansi_mode(df_) ? nb::none() : type();
  }
  const Casts casts = column_type_.is_none() ? Casts{} : comparison_casts(column_type_, group.kind);
  nb::object column = column_.get();
  if (!casts.column.is_none()) column = column.attr("cast")(casts.column);
  if (casts.values.is_none()) return column.attr("isin")(*group.literals);
  nb::list literals;
  for (const Any literal : group.literals) literals.append(literal.attr("cast")(casts.values));
  return column.attr("isin")(*literals);
}

nb::object Membership::test() {
  read_texts();
  std::vector<Condition> tests = conditions_;
  for (const Group& group : groups_) tests.push_back({set_test(group), group.last});
  if (tests.empty()) return functions().attr("lit")(false);
  std::stable_sort(tests.begin(), tests.end(),
                   [](const Condition& a, const Condition& b) { return a.last > b.last; });
  std::vector<nb::object> ordered;
  ordered.reserve(tests.size());
  for (Condition& test : tests) ordered.push_back(std::move(test.test));
  return any_of(ordered);
}

nb::object Membership::marker() {
  read_texts();
  if (conditions_.empty() && groups_.empty()) return functions().attr("lit")(0);
  return functions().attr("when")(test(), 1).attr("otherwise")(0);
}

void Combinations::add_value(Any name, Any value) {
  if (value.is_none()) {
    holds_null_ = true;
    return;
  }
  const Plain plain = as_compared(type_of(name), plain_value(value), name, value);
  if (plain.value.is_none()) {
    holds_null_ = true;
    return;
  }
  Cell cell{nb::borrow(name), plain, nb::none(), nb::none(), nb::none()};
  cell.row_value = exact_value(cell.plain.value);
  if (kind_is(cell.plain.kind, "decimal")) {
    cell.type = decimal_type(cell.plain.value);
  } else if ((kind_is(cell.plain.kind, "int") || kind_is(cell.plain.kind, "bigint")) &&
             is_decimal(name)) {
    cell.type = formatted("decimal({},0)", digits_of(cell.plain.value));
    cell.row_value = imported("decimal", "Decimal")(cell.plain.value);
  } else if (kind_is(cell.plain.kind, "string")) {
    // The frame's text compares as the column's, whose collation may be another than plain text's:
    // two columns of different collations are no comparison Spark can make.
    cell.type = is_type(type_of(name), "StringType") ? type_of(name).attr("simpleString")()
                                                     : cell.plain.kind;
  } else if (nb::isinstance<nb::str>(cell.plain.kind) && !reads_text_strictly(name)) {
    cell.type = cell.plain.kind;
  }
  if (cell.type.is_none()) cell.literal = literal_of(cell.plain);
  cells_.push_back(std::move(cell));
}

void Combinations::close() {
  const std::vector<Cell> cells = std::exchange(cells_, {});
  if (std::exchange(holds_null_, false)) return;
  const bool atomic = std::all_of(cells.begin(), cells.end(),
                                  [](const Cell& cell) { return !cell.type.is_none(); });
  if (!atomic) {
    nb::object all_values;
    for (const Cell& cell : cells) {
      const nb::object literal = cell.literal.is_none() ? literal_of(cell.plain) : cell.literal;
      const nb::object equal = compare(column_named(df_, cell.name), Py_EQ, literal);
      all_values = all_values.is_valid() ? all_values & equal : equal;
    }
    conjunctions_.push_back(all_values);
    return;
  }
  nb::list key;
  nb::list row;
  for (const Cell& cell : cells) key.append(cell.name);
  for (const Cell& cell : cells) {
    key.append(cell.type);
    row.append(cell.row_value);
  }
  auto signature = std::find_if(signatures_.begin(), signatures_.end(),
                                [&](const Signature& known) { return equals(known.key, key); });
  if (signature == signatures_.end()) {
    signature = signatures_.insert(signatures_.end(), {key, nb::list()});
  }
  signature->rows.append(nb::tuple(row));
}

void Combinations::add_tests(std::vector<nb::object>& tests) {
  for (const Signature& signature : signatures_) tests.push_back(existence_test(signature));
  tests.insert(tests.end(), conjunctions_.begin(), conjunctions_.end());
}

nb::object Combinations::type_of(Any name) {
  if (!schema_.is_valid()) schema_ = df_.attr("schema");
  return schema_[name].attr("dataType");
}

bool Combinations::is_decimal(Any name) { return is_type(type_of(name), "DecimalType"); }

bool Combinations::reads_text_strictly(Any name) {
  if (!read_setting_) {
    read_setting_ = true;
    ansi_ = ansi_mode(df_);
  }
  return ansi_ && is_type(type_of(name), "StringType");
}

nb::object Combinations::existence_test(const Signature& signature) {
  const std::size_t count = nb::len(signature.key) / 2;
  // An outer reference names a column of the inner frame rather than the row's where both have
  // it, in any case, so the frame's columns bear names that none of the row's columns bears.
  nb::set taken;
  for (const Any column : df_.attr("columns")) taken.add(column.attr("lower")());
  nb::str prefix("_g");
  const auto clashes = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      if (contains(taken, formatted("{}{}", prefix, i))) return true;
    }
    return false;
  };
  while (clashes()) prefix = formatted("_{}", prefix);
  nb::list schema;
  nb::object holds;
  for (std::size_t i = 0; i < count; ++i) {
    const nb::str working = formatted("{}{}", prefix, i);
    schema.append(formatted("{} {}", working, signature.key[count + i]));
    const nb::object equal =
        compare(functions().attr("col")(spark_quoted(signature.key[i])).attr("outer")(), Py_EQ,
                functions().attr("col")(working));
    holds = holds.is_valid() ? holds & equal : equal;
  }
  // The combinations are few beside the rows, and Spark cannot size a frame made from a list.
  const nb::object frame =
      df_.attr("sparkSession")
          .attr("createDataFrame")(signature.rows, nb::str(", ").attr("join")(schema),
                                   "verifySchema"_a = false);
  return functions().attr("broadcast")(frame).attr("where")(holds).attr("exists")();
}

}  // namespace corvane
