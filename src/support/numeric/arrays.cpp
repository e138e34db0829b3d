#include "support/numeric/arrays.hpp"

#include <algorithm>
#include <cmath>

#include "support/numeric/exact.hpp"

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

/// A number as an error text shows it: its own text when short, else its kind and its value to
/// three digits, since Python refuses to write a whole number of thousands of digits. The value is
/// worked out in a context of its own, which leaves the caller's decimal context as it was.
std::string shown(Any item) {
  constexpr std::size_t kLongest = 40;
  const nb::object text = try_except(
      PyExc_ValueError, [&] { return nb::object(builtin("repr")(item)); },
      [](Any /*error*/) { return nb::object(); });
  if (text.is_valid() && nb::len(text) <= kLongest) return to_utf8(text);
  const nb::object decimal = imported("decimal", "Decimal");
  const auto [numerator, denominator] =
      unpack<2>(exact_number(item).value.attr("as_integer_ratio")());
  const nb::object value = imported("decimal", "Context")("prec"_a = 3)
                               .attr("divide")(decimal(numerator), decimal(denominator));
  return to_utf8(formatted("the {} {} (to three digits)", kind_name(item), nb::str(value)));
}

/// A whole number or a fraction beyond a double's range has no nearest double: reading it as one
/// is an `OverflowError` that names nothing. So the first such item of `items` is refused by the
/// name of the value that holds it.
void refuse_beyond_double(Any items, const char* what) {
  for (const nb::object& item : elements(items.attr("ravel")())) {
    const bool beyond = try_except(
        PyExc_OverflowError,
        [&] {
          checked(PyNumber_Float(item.ptr()));
          return false;
        },
        [](Any /*error*/) { return true; });
    if (beyond) {
      raise(PyExc_ValueError, "{}: {} is beyond the range of a double (about ±1.8e308)", what,
            shown(item));
    }
  }
}

/// An object array of real numbers as doubles, each the double nearest it, as NumPy reads them.
nb::object doubles_of(Any array, const char* what) {
  const nb::object quiet = quiet_numbers(array);
  return try_except(
      PyExc_OverflowError,
      [&] { return nb::object(imported("numpy", "asarray")(quiet, "float64")); },
      [&](Any error) -> nb::object {
        refuse_beyond_double(quiet, what);
        raise(error);
      });
}

[[noreturn]] void refuse_item(Any item, const char* what) {
  raise(PyExc_TypeError, "{} must hold numbers, not {} {!r}", what, kind_name(item), item);
}

}  // namespace

nb::object real_array(Any value, const char* what) {
  const nb::object np = imported("numpy");
  nb::object array = np.attr("asarray")(value);
  const std::string kind = kind_of(array);
  if (kind == "O") {
    const nb::object odd = first_non_number(array);
    if (odd.is_valid()) refuse_item(odd, what);
    array = doubles_of(array, what);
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

ArrayView<double> numbers_of(Any value, const char* what) {
  return ArrayView<double>(real_array(value, what));
}

ArrayView<double> numbers_of(Any value, std::size_t rank, const char* what) {
  return {real_array(value, what), rank, what};
}

std::optional<double> single_number(Any value, const char* what) {
  const nb::object array = imported("numpy", "asarray")(value);
  if (to_integer(array.attr("ndim")) != 0) return std::nullopt;
  const std::string kind = kind_of(array);
  if (is_real_kind(kind)) return ArrayView<double>(array).values()[0];
  if (kind != "O" || first_non_number(array).is_valid()) return std::nullopt;
  return ArrayView<double>(doubles_of(array, what)).values()[0];
}

namespace {

/// Whether `read`, the double of `item`, lost what the item holds in its own kind: an infinity
/// for a finite number, or 0 for one that is not 0. Only those two doubles can have.
bool lost(Any item, double read) {
  if (read != 0.0 && !std::isinf(read)) return false;
  const ExactNumber exact = exact_number(item);
  if (!is_finite_exact(exact)) return false;
  return std::isinf(read) || !equals(exact.value, nb::int_(0));
}

void require_held(Any value, std::span<const double> read, const char* what) {
  std::vector<nb::object> items;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] != 0.0 && !std::isinf(read[i])) continue;
    if (items.empty()) items = elements(imported("numpy", "asarray")(value).attr("ravel")());
    if (!lost(items[i], read[i])) continue;
    if (read[i] != 0.0) {
      raise(PyExc_ValueError, "{}: {} is beyond the range of a double (about ±1.8e308)", what,
            shown(items[i]));
    }
    raise(PyExc_ValueError,
          "{}: {} is not 0, but nearer 0 than any double (about 4.9e-324), so no double holds "
          "it",
          what, shown(items[i]));
  }
}

}  // namespace

double number_of(Any value, const char* what) {
  const std::optional<double> number = single_number(value, what);
  if (!number) raise(PyExc_TypeError, "{} must be a number, not {}", what, kind_name(value));
  require_held(value, {&*number, 1}, what);
  return *number;
}

ArrayView<double> setting_numbers(Any value, const char* what) {
  ArrayView<double> read = numbers_of(value, what);
  require_held(value, read.values(), what);
  return read;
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
