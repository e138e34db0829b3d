#include "support/numeric/exact.hpp"

#include <cmath>
#include <limits>

namespace corvane {
namespace {

ExactNumber held(nb::object value) { return {Held::number, std::move(value)}; }

/// A long double is a fraction of a power of two, which `as_integer_ratio` states exactly.
ExactNumber wide_float(Any value) {
  if (truthy(imported("numpy", "isnan")(value))) return {Held::missing, nb::none()};
  if (truthy(imported("numpy", "isinf")(value))) {
    const double infinity = std::numeric_limits<double>::infinity();
    return exact_number(truthy(compare(value, Py_GT, nb::int_(0))) ? infinity : -infinity);
  }
  const auto [numerator, denominator] = unpack<2>(value.attr("as_integer_ratio")());
  return held(imported("fractions", "Fraction")(numerator, denominator));
}

ExactNumber numpy_number(Any value) {
  // NumPy's durations are integers that refuse to be read as one; they hold no number here.
  if (is_whole_number(value)) return held(checked(PyNumber_Index(value.ptr())));
  if (is_instance(value, imported("numpy", "bool_"))) return held(nb::bool_(truthy(value)));
  if (!is_instance(value, imported("numpy", "floating"))) return {Held::nothing, nb::none()};
  // NumPy's floats up to double width are doubles exactly.
  if (nb::cast<int>(value.attr("itemsize")) <= 8) return exact_number(to_double(value));
  return wide_float(value);
}

}  // namespace

ExactNumber exact_number(double value) {
  if (std::isnan(value)) return {Held::missing, nb::none()};
  // `from_float` is the one conversion of a float that never consults the context.
  return held(imported("decimal", "Decimal").attr("from_float")(value));
}

ExactNumber exact_number(Any value) {
  PyObject* const p = value.ptr();
  if (PyLong_Check(p)) return held(nb::borrow(value));
  if (PyFloat_Check(p)) return exact_number(PyFloat_AS_DOUBLE(p));
  if (is_instance(value, imported("decimal", "Decimal"))) {
    if (truthy(value.attr("is_nan")())) return {Held::missing, nb::none()};
    return held(nb::borrow(value));
  }
  if (is_instance(value, imported("numpy", "generic"))) return numpy_number(value);
  const nb::object fraction = imported("fractions", "Fraction");
  if (is_instance(value, fraction)) return held(nb::borrow(value));
  if (is_instance(value, imported("numbers", "Rational"))) {
    return held(fraction(value.attr("numerator"), value.attr("denominator")));
  }
  if (is_instance(value, imported("numbers", "Real"))) return held(nb::borrow(value));
  return {Held::nothing, nb::none()};
}

bool is_finite_exact(const ExactNumber& number) {
  if (number.held != Held::number || PyBool_Check(number.value.ptr())) return false;
  if (PyLong_Check(number.value.ptr())) return true;
  if (is_instance(number.value, imported("fractions", "Fraction"))) return true;
  return is_instance(number.value, imported("decimal", "Decimal")) &&
         truthy(number.value.attr("is_finite")());
}

}  // namespace corvane
