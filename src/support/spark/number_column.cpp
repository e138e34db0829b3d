/*
 * Turns C++ operators and named functions into calls on the Python objects that the operands hold,
 * and wraps each result in a new Column. Arithmetic and the boolean operators share one helper
 * over Python's number protocol, comparisons share another over its comparison codes, and the rest
 * look up pyspark functions by name. No operand is changed, so one subexpression can serve in
 * several formulas.
 */
#include "support/spark/number_column.hpp"

#include "support/spark/literal_names.hpp"

namespace corvane::spark {
namespace {

// CPython's number functions answer null with an error set when they fail, so the result passes
// through `checked` before a Column holds it.
Column number_operation(PyObject* (*operation)(PyObject*, PyObject*), const Column& left,
                        const Column& right) {
  return Column(checked(operation(left.object().ptr(), right.object().ptr())));
}

Column comparison(const Column& left, int operation, const Column& right) {
  return Column(compare(left.object(), operation, right.object()));
}

}  // namespace

// Lets a formula such as `1.0 - column` compile: the number becomes a `lit` expression and meets
// the column as another Column.
Column::Column(double value) : expression_(function("lit")(value)) {}

Column Column::operator[](std::size_t position) const {
  return Column(expression_[nb::int_(position)]);
}

Column Column::cast(const char* type) const { return Column(expression_.attr("cast")(type)); }

Column Column::is_null() const { return Column(expression_.attr("isNull")()); }

Column operator-(const Column& value) {
  return Column(checked(PyNumber_Negative(value.object().ptr())));
}
Column operator+(const Column& left, const Column& right) {
  return number_operation(PyNumber_Add, left, right);
}
Column operator-(const Column& left, const Column& right) {
  return number_operation(PyNumber_Subtract, left, right);
}
Column operator*(const Column& left, const Column& right) {
  return number_operation(PyNumber_Multiply, left, right);
}
Column operator/(const Column& left, const Column& right) {
  return number_operation(PyNumber_TrueDivide, left, right);
}
// C++ binds `&` and `|` more loosely than `<`, so `a < b & c < d` joins two comparisons without
// the parentheses that Python needs.
Column operator&(const Column& left, const Column& right) {
  return number_operation(PyNumber_And, left, right);
}
Column operator|(const Column& left, const Column& right) {
  return number_operation(PyNumber_Or, left, right);
}
Column operator<(const Column& left, const Column& right) { return comparison(left, Py_LT, right); }
Column operator<=(const Column& left, const Column& right) {
  return comparison(left, Py_LE, right);
}
Column operator>(const Column& left, const Column& right) { return comparison(left, Py_GT, right); }
Column operator>=(const Column& left, const Column& right) {
  return comparison(left, Py_GE, right);
}

Column equal(const Column& left, const Column& right) { return comparison(left, Py_EQ, right); }
Column unequal(const Column& left, const Column& right) { return comparison(left, Py_NE, right); }

nb::object function(const char* name) { return imported("pyspark.sql.functions", name); }

Column column_of(Any frame, Any name) { return Column(column_named(frame, name)); }
// The conversion to `nb::str` picks the other overload; passing `name` on as it is would call this
// one forever.
Column column_of(Any frame, const char* name) { return column_of(frame, nb::str(name)); }

Column sqrt(const Column& value) { return Column(function("sqrt")(value.object())); }
Column cos(const Column& value) { return Column(function("cos")(value.object())); }
Column acos(const Column& value) { return Column(function("acos")(value.object())); }
Column abs(const Column& value) { return Column(function("abs")(value.object())); }

Column if_else(const Column& condition, const Column& when_true, const Column& otherwise) {
  return Column(function("when")(condition.object(), when_true.object())
                    .attr("otherwise")(otherwise.object()));
}

// A fault that is null, as a comparison with a null cell is, does not count as true, so that row
// answers `value`.
Column fail_where(const Column& fault, const Column& value, Any message) {
  return if_else(fault, Column(function("raise_error")(message)), value);
}

}  // namespace corvane::spark
