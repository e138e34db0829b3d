#include "support/spark/membership.hpp"

#include <algorithm>
#include <climits>

namespace corvane {
namespace {

nb::object functions() { return imported("pyspark.sql.functions"); }

bool is_type(Any type, const char* kind) {
  return is_instance(type, imported("pyspark.sql.types", kind));
}

/// The Spark type of a value's literal, by its name, for the values whose type decides how a
/// comparison reads them; otherwise the value's Python type. A whole number is an int literal
/// when it fits 32 bits and a bigint one otherwise.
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
  if (is_instance(value, imported("decimal", "Decimal"))) return nb::str("decimal");
  return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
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

Casts comparison_casts(Any column_type, Any kind) {
  const bool whole = kind_is(kind, "int") || kind_is(kind, "bigint");
  const bool number = whole || kind_is(kind, "double") || kind_is(kind, "decimal");
  if (is_type(column_type, "StringType")) {
    // No decimal type holds every number that a text may spell.
    if (kind_is(kind, "decimal")) return {nb::str("double"), nb::str("double")};
    if (number || kind_is(kind, "boolean")) return {nb::borrow(kind), nb::borrow(kind)};
    return {};
  }
  if (kind_is(kind, "string") && is_type(column_type, "AtomicType")) {
    const nb::object type =
        is_type(column_type, "DecimalType") ? nb::str("double") : nb::borrow(column_type);
    return {type, type};
  }
  // A truth value compares as the number 1 or 0.
  if (number && is_type(column_type, "BooleanType")) return {nb::str("int"), nb::none()};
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
  const nb::object literal = functions().attr("lit")(value);
  const nb::object kind = kind_of(value);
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

nb::object Membership::marker() {
  std::vector<Condition> tests = conditions_;
  for (const Group& group : groups_) tests.push_back({set_test(group), group.last});
  if (tests.empty()) return functions().attr("lit")(0);
  std::stable_sort(tests.begin(), tests.end(),
                   [](const Condition& a, const Condition& b) { return a.last > b.last; });
  std::vector<nb::object> ordered;
  ordered.reserve(tests.size());
  for (Condition& test : tests) ordered.push_back(std::move(test.test));
  return functions().attr("when")(any_of(ordered), 1).attr("otherwise")(0);
}

}  // namespace corvane
