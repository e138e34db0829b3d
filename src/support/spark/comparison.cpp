#include "support/spark/comparison.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace corvane {
namespace {

/// The whole-number types as which Spark holds and reads numbers.
constexpr std::array<WholeType, 4> kWholeTypes = {{
    {"tinyint", "ByteType", std::numeric_limits<std::int8_t>::min(),
     std::numeric_limits<std::int8_t>::max()},
    {"smallint", "ShortType", std::numeric_limits<std::int16_t>::min(),
     std::numeric_limits<std::int16_t>::max()},
    {"int", "IntegerType", std::numeric_limits<std::int32_t>::min(),
     std::numeric_limits<std::int32_t>::max()},
    {"bigint", "LongType", std::numeric_limits<std::int64_t>::min(),
     std::numeric_limits<std::int64_t>::max()},
}};

/// A number that no literal holds, against a column of the type: the literal of the column's own
/// type that equals it, a null where no value of that type does, as Spark's comparison of two
/// numbers is exact where both types hold them. A text column reads its text as the value's type,
/// which is a decimal where 38 digits hold the value; beyond that no literal holds it.
Plain exact_against(const Place& place, Any fraction) {
  const nb::object& column_type = place.column_type;
  const std::optional<Family> family = column_family(column_type);
  if (family == Family::truth) {
    for (const bool truth : {true, false}) {
      if (equals(fraction, nb::int_(truth ? 1 : 0))) return {nb::bool_(truth), nb::str("boolean")};
    }
    return null_value();
  }
  if (family == Family::text) {
    const nb::object decimal = exact_decimal(fraction);
    if (decimal.is_none()) refuse_value(place, nb::str("no Spark literal holds it"));
    return {decimal, nb::str("decimal")};
  }
  nb::object held = exact_in(column_type, fraction);
  if (held.is_none()) return null_value();
  if (is_type(column_type, "IntegralType")) return {held, nb::str("bigint")};
  if (is_type(column_type, "DecimalType")) return {held, nb::str("decimal")};
  return {held, nb::str(is_type(column_type, "FloatType") ? "float" : "double")};
}

/// The characters that Spark trims from a text that it reads as a number: spaces and controls.
nb::str trimmed(Any text) {
  std::string blanks;
  for (char c = 0; c <= ' '; ++c) blanks.push_back(c);
  return nb::str(text.attr("strip")(nb::str(blanks.data(), blanks.size())));
}

/// How Spark writes a float that is no number, in any case and either sign.
bool is_float_word(Any text) {
  const nb::object word = text.attr("lower")().attr("lstrip")("+-");
  return equals(word, nb::str("nan")) || equals(word, nb::str("inf")) ||
         equals(word, nb::str("infinity"));
}

/// A text against a numeric column, as the number it spells in decimal notation (a sign, digits
/// of any script with a point and an exponent at most, between blanks) and exactly: against a
/// whole or decimal column as the exact number, so that "1.5" equals no whole number, and against
/// a floating one as the float nearest to it, as a float literal is read. A floating column also
/// reads the words of its NaN and infinities. Refused where the text spells no number.
Plain text_as_number(const Place& place, Any text) {
  const nb::str spelled = trimmed(text);
  const bool single = is_type(place.column_type, "FloatType");
  const auto as_float = [&](Any number) -> Plain {
    const nb::object nearest = builtin("float")(number);
    if (!single) return {nearest, nb::str("double")};
    return {imported("numpy", "float32")(nearest).attr("item")(), nb::str("float")};
  };
  if (is_type(place.column_type, "FractionalType") && !is_type(place.column_type, "DecimalType") &&
      is_float_word(spelled)) {
    return as_float(spelled);
  }
  constexpr int widest_exponent = 1000;
  nb::object number;
  if (!contains(spelled, nb::str("_"))) {
    try {
      number = imported("decimal", "Decimal")(spelled);
    } catch (const nb::python_error&) {
      number = nb::none();
    }
  }
  if (!number.is_valid() || number.is_none() || !truthy(number.attr("is_finite")())) {
    refuse_value(place, nb::str("it spells no number, and a text meets a numeric column as the "
                                "number it spells"));
  }
  if (std::abs(to_integer(number.attr("adjusted")())) > widest_exponent) {
    refuse_value(place, nb::str("it spells a number beyond the numbers of every column"));
  }
  if (is_type(place.column_type, "FractionalType") && !is_type(place.column_type, "DecimalType")) {
    return as_float(number);
  }
  return plain_value(fraction_of(number));
}

/// The kind of a value as a message names it.
nb::object value_name(Any kind) {
  return nb::isinstance<nb::str>(kind) ? nb::borrow(kind) : nb::object(kind.attr("__name__"));
}

/// The caller's value read against the column where Spark compares the two, refused where it does
/// not: the kinds it compares, a text against numbers as the number it spells. A value of a kind
/// but none of its own (a time that no cell holds) is refused as its kind is, and stays none.
Plain read_against(const Place& place, Plain plain) {
  const std::optional<Family> column = column_family(place.column_type);
  if (!column) {
    refuse_value(place, nb::str("the column holds values that no configured value equals"));
  }
  const Family value = value_family(plain.kind);
  if (!comparable(*column, value)) {
    refuse_value(place, formatted("Spark compares no {} with it", value_name(plain.kind)));
  }
  if (plain.value.is_none()) return plain;
  if (*column == Family::number && value == Family::text) return text_as_number(place, plain.value);
  return plain;
}

}  // namespace

bool is_type(Any type, const char* kind) {
  return is_instance(type, imported("pyspark.sql.types", kind));
}

bool is_number(Any kind) {
  for (const char* name : {"tinyint", "smallint", "int", "bigint", "float", "double", "decimal"}) {
    if (kind_is(kind, name)) return true;
  }
  return nb::isinstance<nb::str>(kind) && truthy(kind.attr("startswith")("decimal("));
}

bool meets_truth_or_number(Any kind) { return kind_is(kind, "boolean") || is_number(kind); }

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
/// the column `name`.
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

/// Text with every family but durations, numbers with truth values, and each family with itself.
bool comparable(Family column, Family value) {
  if (value == Family::other) return false;
  // Spark reads no text, nor any other value, as a length of time.
  if (column == Family::duration || value == Family::duration) return column == value;
  if (column == value || column == Family::text || value == Family::text) return true;
  return (column == Family::number && value == Family::truth) ||
         (column == Family::truth && value == Family::number);
}

std::optional<WholeType> whole_type(Any type) {
  const bool named = nb::isinstance<nb::str>(type);
  for (const WholeType& whole : kWholeTypes) {
    if (named ? equals(type, nb::str(whole.name.data(), whole.name.size()))
              : is_type(type, whole.type)) {
      return whole;
    }
  }
  return std::nullopt;
}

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

/// A decimal column holds the numbers of at most its scale's places and fewer whole digits than
/// its precision less its scale; a floating column the double or float that equals the number, if
/// one does.
nb::object exact_in(Any type, Any fraction) {
  if (const std::optional<WholeType> whole = whole_type(type)) {
    const bool held = equals(fraction.attr("denominator"), nb::int_(1)) &&
                      !truthy(compare(fraction, Py_LT, nb::int_(whole->low))) &&
                      !truthy(compare(fraction, Py_GT, nb::int_(whole->high)));
    return held ? nb::object(fraction.attr("numerator")) : nb::none();
  }
  if (is_type(type, "DecimalType")) {
    const nb::object power = builtin("pow")(nb::int_(10), type.attr("scale"));
    const nb::object scaled = fraction * power;
    const nb::object bound = builtin("pow")(nb::int_(10), type.attr("precision"));
    if (!equals(scaled.attr("denominator"), nb::int_(1)) ||
        !truthy(compare(builtin("abs")(scaled), Py_LT, bound))) {
      return nb::none();
    }
    return exact_decimal(fraction);
  }
  const bool single = is_type(type, "FloatType");
  const double largest = single ? std::numeric_limits<float>::max() : 0.0;
  double nearest = 0.0;
  try {
    nearest = to_double(fraction);
  } catch (const nb::python_error&) {
    return nb::none();  // beyond every double
  }
  if (single && std::abs(nearest) > largest) return nb::none();
  nb::object held = single ? imported("numpy", "float32")(nearest).attr("item")()
                           : nb::object(nb::float_(nearest));
  if (!std::isfinite(to_double(held)) || !equals(fraction_of(held), fraction)) return nb::none();
  return held;
}

void refuse_value(const Place& place, Any reason) {
  const char* adjective = "";
  const std::optional<Family> family = column_family(place.column_type);
  if (family == Family::number) adjective = "numeric ";
  if (family == Family::truth) adjective = "truth-valued ";
  if (family == Family::text) adjective = "text ";
  raise(PyExc_ValueError,
        "the value {!r} cannot be compared with the {}column {!r} of type {}, given as {}: {}",
        place.given, nb::str(adjective), place.name, place.column_type.attr("simpleString")(),
        place.setting, reason);
}

Plain as_compared(const Place& place, Plain plain) {
  if (plain.kind.is_none()) return plain;
  plain = read_against(place, std::move(plain));
  if (plain.value.is_none()) return plain;
  if (kind_is(plain.kind, beyond_literals)) return exact_against(place, plain.value);
  if (meets_truth_or_number(plain.kind))
    return truth_or_number(place.column_type, plain, place.name);
  return plain;
}

Plain as_bound(const Place& place, Plain plain) {
  if (plain.kind.is_none()) return plain;
  plain = read_against(place, std::move(plain));
  if (plain.value.is_none()) return plain;
  if (!kind_is(plain.kind, beyond_literals)) return plain;
  if (column_family(place.column_type) != Family::number) return exact_against(place, plain.value);
  // Spark compares a decimal literal with every numeric column exactly; a bound beyond 38 digits
  // lies beyond every cell but a double's, which its nearest double orders alike.
  const nb::object decimal = exact_decimal(plain.value);
  if (!decimal.is_none()) return {decimal, nb::str("decimal")};
  try {
    return {nb::float_(to_double(plain.value)), nb::str("double")};
  } catch (const nb::python_error&) {
    const bool negative = truthy(compare(plain.value, Py_LT, nb::int_(0)));
    return {nb::float_((negative ? -1.0 : 1.0) * std::numeric_limits<double>::infinity()),
            nb::str("double")};
  }
}

bool holds_text(Any column_type) { return column_family(column_type) == Family::text; }

Casts comparison_casts(Any column_type, Any kind) {
  // A value of any other kind meets the column as Spark's set coercion decides, in both forms.
  if (!nb::isinstance<nb::str>(kind)) return {};
  if (holds_text(column_type)) {
    if (kind_is(kind, "string")) return {};
    // No decimal type holds every number that a text may spell.
    if (kind_is(kind, "decimal")) return {nb::str("double"), nb::str("double")};
    // The text is read as the value's type, a whole decimal's included; the values already have
    // it.
    return {nb::borrow(kind), nb::none()};
  }
  // Text meets a numeric column as the number it spells, so here it meets a column of another
  // atomic type, which it is read as.
  if (kind_is(kind, "string") && is_type(column_type, "AtomicType")) {
    return {nb::borrow(column_type), nb::borrow(column_type)};
  }
  return {};
}

}  // namespace corvane
