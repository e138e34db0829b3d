#include "support/spark/membership.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

namespace corvane {
namespace {

nb::object functions() { return imported("pyspark.sql.functions"); }

bool is_type(Any type, const char* kind) {
  return is_instance(type, imported("pyspark.sql.types", kind));
}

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
  // A moment without a zone is a local one where the session says so.
  if (is_instance(value, imported("datetime", "datetime"))) {
    const bool local =
        truthy(imported("pyspark.sql.types", "DatetimeNTZConverter")().attr("can_convert")(value));
    return nb::str(local ? "timestamp_ntz" : "timestamp");
  }
  if (is_instance(value, imported("datetime", "date"))) return nb::str("date");
  return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
}

/// A NumPy scalar is read as the plain value it holds: `lit` would make each one a literal cast to
/// the type of its dtype, several calls to the JVM a value, and a list of them a thousand casts to
/// fold. The plain value answers alike, a whole number of any width being equal to the same
/// values, with one exception: text compared with a 32-bit float is read as a float, so a float
/// keeps its own kind, and its literal is cast to it. A scalar that `lit` refuses fails as it would
/// there.
Plain plain_value(Any value) {
  if (!is_instance(value, imported("numpy", "generic"))) return {nb::borrow(value), kind_of(value)};
  const nb::object type = imported("pyspark.sql.types", "_from_numpy_type")(value.attr("dtype"));
  if (type.is_none()) functions().attr("lit")(value);
  const nb::object plain = value.attr("item")();
  if (is_type(type, "FloatType")) return {plain, nb::str("float")};
  return {plain, kind_of(plain)};
}

bool kind_is(Any kind, const char* name) {
  return nb::isinstance<nb::str>(kind) && equals(kind, nb::str(name));
}

/// The literal that compares as the value does.
nb::object literal_of(const Plain& plain) {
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
/// the column `name`. Every other pair stays as it is, as does a decimal that no literal holds,
/// which fails where its literal is made.
Plain as_compared(Any column_type, Plain plain, Any name) {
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

bool is_whole_decimal(Any type) {
  return is_type(type, "DecimalType") && to_integer(type.attr("scale")) == 0;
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
  // Text is read as a whole decimal column's own type, as a double against any other decimal.
  if (kind_is(kind, "string") && is_type(column_type, "AtomicType")) {
    const nb::object type = is_type(column_type, "DecimalType") && !is_whole_decimal(column_type)
                                ? nb::str("double")
                                : nb::borrow(column_type);
    return {type, type};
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
  if (value.is_none()) return;
  Plain plain = plain_value(value);
  // Only a truth value or a number needs the column's type.
  if (meets_truth_or_number(plain.kind)) plain = as_compared(type(), plain, name_);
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
  for (const Any bound : {low, high}) {
    if (bound.is_none()) continue;
    const nb::object kind = plain_value(bound).kind;
    if (meets_truth_or_number(kind) && truth_and_number(type(), kind)) {
      raise(PyExc_ValueError,
            "the range [{!r}, {!r}] cannot be compared with the column {!r}: Spark orders no truth "
            "value among numbers",
            low, high, name_);
    }
  }
  add_condition(column().attr("between")(low, high), position);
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
  if (conditions_.empty() && groups_.empty()) return functions().attr("lit")(0);
  return functions().attr("when")(test(), 1).attr("otherwise")(0);
}

void Combinations::add_value(Any name, Any value) {
  if (value.is_none()) {
    holds_null_ = true;
    return;
  }
  Plain plain = plain_value(value);
  if (meets_truth_or_number(plain.kind)) plain = as_compared(type_of(name), plain, name);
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
  } else if (nb::isinstance<nb::str>(cell.plain.kind) &&
             (kind_is(cell.plain.kind, "string") || !reads_text_strictly(name))) {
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
