#include "support/numeric/arrays.hpp"

#include <algorithm>
#include <cmath>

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

/// An object array of real numbers, with each signalling NaN read as a quiet one: a
/// `Decimal("sNaN")` stands for a missing value as any NaN does, but refuses to become a float.
nb::object quiet_numbers(Any array) {
  const nb::object decimal = imported("decimal", "Decimal");
  const std::vector<nb::object> items = elements(array.attr("ravel")());
  nb::object quiet;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_instance(items[i], decimal) || !truthy(items[i].attr("is_snan")())) continue;
    if (!quiet.is_valid()) quiet = array.attr("copy")();
    quiet.attr("reshape")(-1)[nb::int_(i)] = nb::float_(std::nan(""));
  }
  return quiet.is_valid() ? quiet : nb::borrow(array);
}

[[noreturn]] void refuse_item(Any item, const char* what) {
  raise(PyExc_TypeError, "{} must hold numbers, not {} {!r}", what, kind_name(item), item);
}

/// `value` as a NumPy array of its own element type, once it is known to hold real numbers.
nb::object real_numbers(Any value, const char* what) {
  const nb::object np = imported("numpy");
  nb::object array = np.attr("asarray")(value);
  const std::string kind = kind_of(array);
  if (kind == "O") {
    const nb::object odd = first_non_number(array);
    if (odd.is_valid()) refuse_item(odd, what);
    array = quiet_numbers(array);
  } else if (!is_real_kind(kind)) {
    if (is_instance(value, np.attr("ndarray"))) {
      raise(PyExc_TypeError, "{} must hold numbers, not an array of dtype {}", what,
            array.attr("dtype"));
    }
    // NumPy reads a list holding one text as texts throughout: the caller's own items tell which
    // of them is no number.
    const nb::object odd = first_non_number(np.attr("asarray")(value, "dtype"_a = "object"));
    refuse_item(odd.is_valid() ? odd : nb::borrow(value), what);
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
  if (is_real_kind(kind)) return ArrayView<double>(array).values()[0];
  if (kind != "O" || first_non_number(array).is_valid()) return std::nullopt;
  return ArrayView<double>(quiet_numbers(array)).values()[0];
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
