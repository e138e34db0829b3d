// How a caller's value meets a column: the one comparison that single values, sets, ranges and
// combinations of values all read a value through.
//
// Spark compares values of some families of types among themselves and refuses the others, so a
// value of a kind that Spark cannot compare with the column's type, a number with a date for one,
// is refused by a `ValueError` naming the column and the value rather than by Spark's analysis. A
// truth value and a number meet as Spark's comparison outside ANSI mode reads them, in both modes,
// the truth value counting as 1 or 0, where ANSI mode refuses the pair. A number that no Spark
// literal holds selects the cells that equal it exactly: it becomes a literal of the column's own
// type where that type holds it, and equals no cell where it does not. Against a text column,
// whose comparison reads the text as the value's type, such a number is a decimal literal where
// 38 digits hold it and is refused otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bind/bind.hpp"
#include "support/spark/python_values.hpp"

namespace corvane {

/// Whether a Spark type is an instance of the class of `pyspark.sql.types` named `kind`.
bool is_type(Any type, const char* kind);

/// The families of values that Spark compares among themselves.
enum class Family { number, truth, text, binary, date, duration, other };

/// The family of a value of the kind.
Family value_family(Any kind);
/// The family of an atomic column of one of the kinds that callers' values meet; none for any
/// other column, which Spark alone judges.
std::optional<Family> column_family(Any type);
/// Whether Spark compares values of the two families, in either mode.
bool comparable(Family column, Family value);

/// Whether the kind names a numeric Spark type; a whole decimal's kind is its type.
bool is_number(Any kind);
/// Whether a value of this kind may be a truth value or a number.
bool meets_truth_or_number(Any kind);
/// Whether a value of this kind and a column of this type are a truth value and a number, which
/// Spark compares for equality outside ANSI mode only, and orders in neither mode.
bool truth_and_number(Any column_type, Any kind);
/// A truth value against a numeric column, or a number against a truth-valued column, as the value
/// it meets there; every other pair as it is.
Plain truth_or_number(Any column_type, Plain plain, Any name);

/// A whole-number Spark type: the name Spark writes for it, its class and the values it holds.
struct WholeType {
  std::string_view name;
  const char* type;
  std::int64_t low;
  std::int64_t high;
};

/// The whole-number type that `type` is, given as a Spark type or as the name Spark writes for it;
/// none for any other type.
std::optional<WholeType> whole_type(Any type);

/// A finite fraction as the decimal of the fewest places that holds it exactly; none where no
/// decimal of at most 38 digits does.
nb::object exact_decimal(Any fraction);
/// An exact number (a whole number or a fraction) as the value of the numeric type that equals
/// it: a whole number, a decimal of the fewest places or a float; none where the type holds no
/// value that equals it.
nb::object exact_in(Any type, Any fraction);

/// Where a caller's value meets a column: the column's type and name, the caller's value as given
/// and the setting it was given as, which a refusal names.
struct Place {
  nb::object column_type;
  nb::object name;
  nb::object given;
  nb::object setting;
};

/// Raises the `ValueError` that refuses the value at its place: it names the setting, the value
/// and the column with its type, then says why and what the value would be read as.
[[noreturn]] void refuse_value(const Place& place, Any reason);

/// A value where it meets a column of the type: refused where Spark cannot compare its kind with
/// the type, a text against a numeric column read as the exact number it spells, a number that no
/// literal holds read against the type, a truth value and a number as `truth_or_number` has them
/// meet; every other value as it is. A null of a kind (a time that no cell holds) is refused as
/// that kind is, and equals nothing.
Plain as_compared(const Place& place, Plain plain);

/// A bound of a range where it meets a column, read as `as_compared` reads a value, except that a
/// number that no literal holds bounds a numeric column as the decimal that holds it exactly, or
/// where none does as the nearest double, rather than as the column's value that equals it.
Plain as_bound(const Place& place, Plain plain);

/// Whether a column holds text, which Spark reads as a value of another kind where it meets one.
bool holds_text(Any column_type);

/// The casts that make a set test read a column and a group of values as comparing the column with
/// each value reads them outside ANSI mode; none where Spark reads both alike.
struct Casts {
  nb::object column = nb::none();
  nb::object values = nb::none();
};

/// The casts for a group of values of the kind against a column of the type outside ANSI mode;
/// against a text column the column's cast is the type as which its cells are read in both modes.
Casts comparison_casts(Any column_type, Any kind);

}  // namespace corvane
