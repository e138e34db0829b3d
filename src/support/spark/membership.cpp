#include "support/spark/membership.hpp"

#include <algorithm>
#include <climits>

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

/// A value as the plain Python value it holds, with the kind of its literal.
struct Plain {
  nb::object value;
  nb::object kind;
};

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

/// The casts that make a set test read a column and a group of values as comparing the column with
/// each value reads them outside ANSI mode; none where Spark reads both alike.
struct Casts {
  nb::object column = nb::none();
  nb::object values = nb::none();
};

/// Whether the kind names a numeric Spark type.
bool is_number(Any kind) {
  for (const char* name : {"tinyint", "smallint", "int", "bigint", "float", "double", "decimal"}) {
    if (kind_is(kind, name)) return true;
  }
  return false;
}

Casts comparison_casts(Any column_type, Any kind) {
  // A value of any other kind meets the column as Spark's set coercion decides, in both forms.
  if (!nb::isinstance<nb::str>(kind)) return {};
  if (is_type(column_type, "StringType")) {
    if (kind_is(kind, "string")) return {};
    // No decimal type holds every number that a text may spell.
    if (kind_is(kind, "decimal")) return {nb::str("double"), nb::str("double")};
    // The text is read as the value's type; the values already have it.
    return {nb::borrow(kind), nb::none()};
  }
  if (kind_is(kind, "string") && is_type(column_type, "AtomicType")) {
    const nb::object type =
        is_type(column_type, "DecimalType") ? nb::str("double") : nb::borrow(column_type);
    return {type, type};
  }
  // A truth value compares as the number 1 or 0.
  if (is_number(kind) && is_type(column_type, "BooleanType")) return {nb::str("int"), nb::none()};
  if (kind_is(kind, "boolean") && is_type(column_type, "NumericType")) {
    return {nb::none(), nb::borrow(column_type)};
  }
  return {};
}

nb::object balanced(const std::vector<nb::object>& tests, std::size_t first, std::size_t end) {
  if (end - first == 1) return tests[first];
  const std::size_t middle = first + (end - first) / 2;
  return balanced(tests, first, middle) | balanced(tests, middle, end);
}

}  // namespace

nb::object any_of(const std::vector<nb::object>& tests) { return balanced(tests, 0, tests.size()); }

void Membership::add_value(Any value, std::size_t position) {
  column();
  if (value.is_none()) return;
  const auto [plain, kind] = plain_value(value);
  nb::object literal = functions().attr("lit")(plain);
  if (kind_is(kind, "float")) literal = literal.attr("cast")("float");
  auto group = std::find_if(groups_.begin(), groups_.end(),
                            [&](const Group& known) { return equals(known.kind, kind); });
  if (group == groups_.end()) group = groups_.insert(groups_.end(), {kind, nb::list(), position});
  group->literals.append(literal);
  group->last = position;
}

void Membership::add_condition(nb::object test, std::size_t position) {
  conditions_.push_back({std::move(test), position});
}

nb::object Membership::set_test(const Group& group) {
  // One value is tested as the comparison itself, which needs neither the setting nor the schema.
  if (nb::len(group.literals) == 1) return compare(column_.get(), Py_EQ, group.literals[0]);
  if (!read_setting_) {
    read_setting_ = true;
    const nb::object setting =
        df_.attr("sparkSession").attr("conf").attr("get")("spark.sql.ansi.enabled");
    column_type_ = equals(setting.attr("lower")(), nb::str("false"))
                       ? nb::object(df_.attr("schema")[name_].attr("dataType"))
                       : nb::none();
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

}  // namespace corvane
