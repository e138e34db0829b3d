// Spark columns as a C++ number type.
//
// Each operator builds the Python column expression, so a formula written once over any number
// type, such as the kernels' per-row formulas, becomes an expression that Spark's engine evaluates
// row by row. Comparisons answer boolean columns, and `if_else` chooses per row.
#pragma once

#include "bind/bind.hpp"

namespace corvane::spark {

class Column {
 public:
  explicit Column(nb::object expression) : expression_(std::move(expression)) {}
  Column(double value);  // NOLINT(google-explicit-constructor): literals mix with columns

  [[nodiscard]] const nb::object& object() const { return expression_; }
  /// The array element at `position`.
  [[nodiscard]] Column operator[](std::size_t position) const;
  [[nodiscard]] Column cast(const char* type) const;
  [[nodiscard]] Column is_null() const;

  friend Column operator-(const Column& value);
  friend Column operator+(const Column& left, const Column& right);
  friend Column operator-(const Column& left, const Column& right);
  friend Column operator*(const Column& left, const Column& right);
  friend Column operator/(const Column& left, const Column& right);
  friend Column operator<(const Column& left, const Column& right);
  friend Column operator<=(const Column& left, const Column& right);
  friend Column operator>(const Column& left, const Column& right);
  friend Column operator>=(const Column& left, const Column& right);
  friend Column operator&(const Column& left, const Column& right);
  friend Column operator|(const Column& left, const Column& right);

 private:
  nb::object expression_;
};

/// A function of `pyspark.sql.functions`.
nb::object function(const char* name);

/// The frame's column of exactly that name, which Spark resolves at once.
Column column_of(Any frame, Any name);
Column column_of(Any frame, const char* name);

/// `left == right` and `left != right` per row; named, since C++ wants a truth value from `==`.
Column equal(const Column& left, const Column& right);
Column unequal(const Column& left, const Column& right);

Column sqrt(const Column& value);
Column cos(const Column& value);
Column acos(const Column& value);
Column abs(const Column& value);
/// Per row: `when_true` where `condition` holds, otherwise (false or null) `otherwise`.
Column if_else(const Column& condition, const Column& when_true, const Column& otherwise);
/// Per row: `value`, or a failure of the query with `message` where `fault` holds.
Column fail_where(const Column& fault, const Column& value, Any message);

}  // namespace corvane::spark
