// NumPy arrays to and from the kernels' matrices, and a caller's model as a kernel's regressor.
#pragma once

#include <optional>

#include "bind/bind.hpp"
#include "kernels/anomaly/compensation.hpp"

namespace corvane {

/// A two-dimensional array of doubles read as a kernel matrix; the view must outlive it.
kernels::RowMatrix matrix_of(const ArrayView<double>& view);

/// `value` read as doubles when it holds real numbers. Asked for doubles, NumPy reads the text "5"
/// as 5.0 and none as NaN, where arithmetic on them fails; so text, none and every other value
/// that is not a real number (in an object array too) are a `TypeError` that names `what`.
ArrayView<double> numbers_of(Any value, const char* what);
/// The same, and another rank than `rank` is a `ValueError`.
ArrayView<double> numbers_of(Any value, std::size_t rank, const char* what);

/// `value` as one number when it is a single real number of any kind: a Python or NumPy scalar of
/// any width, a `Decimal` or `Fraction`, or a zero-dimensional array holding one. Anything else,
/// text and none among them, is no number.
std::optional<double> single_number(Any value);
/// The same, and anything else is a `TypeError` that names `what`.
double number_of(Any value, const char* what);

/// New NumPy arrays holding copies of the values.
nb::object new_vector(std::span<const double> values);
nb::object new_matrix(std::span<const double> values, std::size_t rows, std::size_t cols);

/// Calls `model` with a fresh array of the rows each time, since a model may keep or change what
/// it is given, and reads its answer as one number per row: a flat array, a single column or a
/// single value. Any other shape is a `ValueError`, an answer that is not numbers a `TypeError`.
kernels::Regressor regressor(nb::object model);

}  // namespace corvane
