#include "support/numeric/arrays.hpp"

#include <algorithm>

namespace corvane {

kernels::RowMatrix matrix_of(const ArrayView<double>& view) {
  return {view.values(), view.extent(0), view.extent(1)};
}

namespace {

std::string kind_of(Any array) { return to_utf8(array.attr("dtype").attr("kind")); }

bool is_real_kind(const std::string& kind) {
  return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

/// The first element of an object array that is not a real number; an invalid object when none.
nb::object first_non_number(Any array) {
  const nb::object real =
      nb::make_tuple(imported("numbers", "Real"), imported("decimal", "Decimal"));
  for (const nb::object& item : elements(array.attr("ravel")())) {
    if (!is_instance(item, real)) return item;
  }
  return {};
}

/// `value` as a NumPy array of its own element type, once it is known to hold real numbers.
nb::object real_numbers(Any value, const char* what) {
  nb::object array = imported("numpy", "asarray")(value);
  const std::string kind = kind_of(array);
  if (kind == "O") {
    const nb::object odd = first_non_number(array);
    if (odd.is_valid())
      raise(PyExc_TypeError, "{} must hold numbers, not {}", what, kind_name(odd));
  } else if (!is_real_kind(kind)) {
    raise(PyExc_TypeError, "{} must hold numbers, not {}", what,
          is_instance(value, imported("numpy", "ndarray"))
              ? formatted("an array of dtype {}", array.attr("dtype"))
              : nb::str(kind_name(value)));
  }
  return array;
}

}  // namespace

ArrayView<double> numbers_of(Any value, const char* what) {
  return ArrayView<double>(real_numbers(value, what));
}

ArrayView<double> numbers_of(Any value, std::size_t rank, const char* what) {
  return {real_numbers(value, what), rank, what};
}

std::optional<double> single_number(Any value) {
  const nb::object array = imported("numpy", "asarray")(value);
  if (to_integer(array.attr("ndim")) != 0) return std::nullopt;
  const std::string kind = kind_of(array);
  if (!is_real_kind(kind) && (kind != "O" || first_non_number(array).is_valid())) {
    return std::nullopt;
  }
  return ArrayView<double>(array).values()[0];
}

double number_of(Any value, const char* what) {
  const std::optional<double> number = single_number(value);
  if (!number) raise(PyExc_TypeError, "{} must be a number, not {}", what, kind_name(value));
  return *number;
}

nb::object new_vector(std::span<const double> values) {
  NewArray<double> array({values.size()});
  std::copy(values.begin(), values.end(), array.values().begin());
  return array.object();
}

nb::object new_matrix(std::span<const double> values, std::size_t rows, std::size_t cols) {
  NewArray<double> array({rows, cols});
  std::copy(values.begin(), values.end(), array.values().begin());
  return array.object();
}

kernels::Regressor regressor(nb::object model) {
  return [model = std::move(model)](kernels::RowMatrix rows) {
    const nb::object answer = model(new_matrix(rows.values, rows.rows, rows.cols));
    if (answer.is_none()) raise(PyExc_TypeError, "The model answered None instead of predictions");
    const ArrayView<double> values = numbers_of(answer, "The model's predictions");
    const bool column = values.rank() == 2 && values.extent(1) == 1;
    if (values.rank() > 1 && !column) {
      raise(PyExc_ValueError,
            "The model must answer one prediction per row, but answered an array of shape {}",
            values.object().attr("shape"));
    }
    return std::vector<double>(values.values().begin(), values.values().end());
  };
}

}  // namespace corvane
