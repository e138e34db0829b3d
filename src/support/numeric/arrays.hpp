// NumPy arrays to and from the kernels' matrices, and a caller's model as a kernel's regressor.
#pragma once

#include <optional>

#include "bind/bind.hpp"
#include "kernels/anomaly/compensation.hpp"

namespace corvane {

/// A two-dimensional array of doubles read as a kernel matrix; the view must outlive it.
kernels::RowMatrix matrix_of(const ArrayView<double>& view);

/// `value` read as doubles when it holds real numbers, each the double nearest it. Asked for
/// doubles, NumPy reads the text "5" as 5.0 and none as NaN, where arithmetic on them fails; so
/// text, none and every other value that is not a real number (in an object array too) are a
/// `TypeError` that names `what`. A whole number or a fraction beyond a double's range has no
/// nearest double: it is a `ValueError` that names `what`, not a bare `OverflowError`.
ArrayView<double> numbers_of(Any value, const char* what);
/// The same, and another rank than `rank` is a `ValueError`.
ArrayView<double> numbers_of(Any value, std::size_t rank, const char* what);
/// `value` as a NumPy array of its own element type when it holds real numbers, refused as
/// `numbers_of` refuses; an object array of them (`Decimal`, `Fraction`, NumPy scalars of mixed
/// widths) is read as doubles.
nb::object real_array(Any value, const char* what);

/// `value` as one number, read as `numbers_of` reads one, when it is a single real number of any
/// kind: a Python or NumPy scalar of any width, a `Decimal` or `Fraction`, or a zero-dimensional
/// array holding one. Anything else, text and none among them, is no number.
std::optional<double> single_number(Any value, const char* what);

/// A setting: one number as `single_number` reads it, and anything else a `TypeError` that names
/// `what`. Its double must hold what the number holds in its own kind: one beyond a double's range
/// (a decimal reads as an infinity) or one that is not 0 but nearer 0 than any double (it reads
/// as 0) is a `ValueError` that names `what`, since every check and every step would then work on
/// a number that the caller did not give.
double number_of(Any value, const char* what);
/// A setting of several numbers, read as `numbers_of` reads them, each held as `number_of` holds
/// one.
ArrayView<double> setting_numbers(Any value, const char* what);

/// New NumPy arrays holding copies of the values.
nb::object new_vector(std::span<const double> values);
nb::object new_matrix(std::span<const double> values, std::size_t rows, std::size_t cols);

/// Calls `model` with a fresh array of the rows each time, since a model may keep or change what
/// it is given, and reads its answer as one number per row: a flat array, a single column or a
/// single value. Any other shape is a `ValueError`, an answer that is not numbers a `TypeError`.
kernels::Regressor regressor(nb::object model);

}  // namespace corvane
