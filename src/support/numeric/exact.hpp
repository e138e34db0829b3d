// Numbers of every kind read as the value they hold, so that any two compare exactly whatever
// decimal context the caller has set.
//
// Python compares whole numbers, floats, fractions and decimals by their exact values, but a
// decimal that meets a float in any comparison, an equality too, sets a flag of the caller's
// decimal context, and raises where that context traps mixed operations; NumPy's long doubles do
// not meet decimals at all. So each number is read once in a kind that meets the others without
// the context: floats as the decimals that equal them, long doubles as fractions and NumPy's
// integers and truth values as Python's.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// What a value holds: no number, a number that stands for a missing one (NaN of any kind), or a
/// number.
enum class Held { nothing, missing, number };

struct ExactNumber {
  Held held;
  /// A Python int (a truth value stays a bool), a Fraction or a Decimal, an infinity as a decimal
  /// one; a real number of another kind as it is, to compare by its own rules. None unless a
  /// number is held.
  nb::object value;
};

ExactNumber exact_number(Any value);
ExactNumber exact_number(double value);

/// Whether an exact number is a finite whole number, fraction or decimal (a truth value is not).
bool is_finite_exact(const ExactNumber& number);

}  // namespace corvane
