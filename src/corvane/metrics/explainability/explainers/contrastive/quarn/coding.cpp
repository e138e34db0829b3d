// The engine's real coding of categories, and rows crossing between NumPy and the kernels.
#include <algorithm>

#include "corvane/metrics/explainability/explainers/contrastive/quarn/quarn.hpp"
#include "kernels/contrastive/coding.hpp"
#include "support/contrastive/values.hpp"
#include "support/numeric/counts.hpp"

namespace corvane::quarn {
namespace {

// Converts rows of categories and numbers to rows of doubles and back, on tables read from the
// engine's attributes. `categorical_to_real` makes the codes from the counts, and
// `compute_sd_counts` needs that table to work out each feature's spread. `coding_of` gathers the
// stored table into a `Coding`, which `coded_values` uses on the way in and `decoded` on the way
// out. `row_from`, `row_of` and `float_array` then copy values between Python objects, Eigen rows
// and NumPy arrays.
std::vector<double> counts_of(Any counts) {
  std::vector<double> values;
  for (const auto& [category, count] : items(counts)) values.push_back(to_double(count));
  return values;
}

}  // namespace

// Walks the same counts twice, once for the numbers and once for the keys, and pairs them by
// index. The i-th code therefore belongs to the i-th category, and the order of the counts must be
// kept up to here.
nb::dict categorical_to_real(Any columns, Any column_counts) {
  nb::dict table;
  for (const Any position : columns) {
    const nb::object counts = column_counts[position];
    const std::vector<double> codes = cx::category_codes(counts_of(counts));
    nb::dict coded;
    std::size_t i = 0;
    for (const auto& [category, count] : items(counts)) coded[category] = codes[i++];
    table[position] = coded;
  }
  return table;
}

// Writes into the caller's `sd` and returns that same object with a new reference. Positions
// outside `columns` keep their spread.
nb::object compute_sd_counts(Any sd, Any columns, Any column_counts, Any cat_var_lookup) {
  for (const Any position : columns) {
    const nb::object counts = column_counts[position];
    const nb::object lookup = cat_var_lookup[position];
    // The codes are gathered in the order of the counts, not of the lookup, so that each lines up
    // with its own count in `code_spread`.
    std::vector<double> codes;
    for (const auto& [category, count] : items(counts))
      codes.push_back(to_double(lookup[category]));
    sd[position] = cx::code_spread(counts_of(counts), codes);
  }
  return nb::borrow(sd);
}

namespace {

/// A feature position as NumPy reads an index along a row of `size` values: a negative one counts
/// from the end, and one outside the row, however large, is an `IndexError`. Casting the machine
/// word instead would turn −1 into 2^64 − 1. A row sized by a setting names it.
std::size_t position_in(Any position, std::size_t size, const char* sized_by = nullptr) {
  int overflow = 0;
  const std::int64_t index = index_value(position, overflow);
  const auto width = static_cast<std::int64_t>(std::min(size, kMostCount));
  // With a size of 4, −1 passes and becomes 3 and −4 becomes 0, while 4 and −5 raise.
  if (overflow != 0 || index < -width || index >= width) {
    raise(PyExc_IndexError, "index {} is out of bounds for axis 0 with size {}{}{}", position, size,
          sized_by == nullptr ? "" : ", the ", sized_by == nullptr ? "" : sized_by);
  }
  return static_cast<std::size_t>(index < 0 ? index + width : index);
}

}  // namespace

// Only the length of `base_value` matters here. Flags make repeated positions harmless and give
// the result in ascending order: for a length of 4 and categorical positions [1, −1], the answer
// is [0, 2].
nb::list compute_numeric_columns(Any base_value, Any categorical_columns) {
  const std::size_t size = nb::len(base_value);
  std::vector<bool> categorical(size, false);
  for (const Any position : categorical_columns) categorical[position_in(position, size)] = true;
  nb::list numeric;
  for (std::size_t i = 0; i < size; ++i) {
    if (!categorical[i]) numeric.append(i);
  }
  return numeric;
}

nb::list get_arg_max(Any probabilities) {
  nb::list classes;
  for (const Any vector : probabilities) {
    const ArrayView<double> view(vector);
    // An empty vector has no largest entry, so it is refused before the kernel is asked for one.
    if (view.size() == 0) raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
    classes.append(cx::arg_max(view.values()));
  }
  return classes;
}

// Reads the attributes anew at each call, so a change to them takes effect at the next operation,
// not within one that already holds its `Coding`.
Coding coding_of(Self self) {
  Coding coding;
  coding.width = size_at_least(self.attr("data_size"), "data_size", 1);
  const nb::object lookup = self.attr("cat_var_lookup");
  for (const Any position : self.attr("categorical_columns")) {
    Categorical feature{.position = position_in(position, coding.width, "data_size"),
                        .lookup = lookup[position],
                        .categories = {},
                        .codes = {}};
    // Categories and codes grow together, so one index names the same entry in both; `decoded`
    // relies on this when it turns a code's index into a category.
    for (const auto& [category, code] : items(feature.lookup)) {
      feature.categories.push_back(category);
      feature.codes.push_back(to_double(code));
    }
    coding.categorical.push_back(std::move(feature));
  }
  for (const Any position : self.attr("numeric_columns")) {
    coding.numeric.push_back(position_in(position, coding.width, "data_size"));
  }
  // One empty slot for each categorical feature. `decoded` indexes this by feature, so it must
  // stay as long as `categorical`; only `explain` fills the slots.
  coding.preferred.resize(coding.categorical.size());
  return coding;
}

/// The code of a category; a missing value finds a missing key, as it is the same category.
nb::object code_of(Any lookup, Any category) {
  // The dictionary call gives a borrowed reference, and null both for an absent key and for a
  // failed hash or comparison, so the error state must be checked before null is read as absent.
  PyObject* found = PyDict_Check(lookup.ptr()) != 0
                        ? PyDict_GetItemWithError(lookup.ptr(), category.ptr())
                        : nullptr;
  if (found != nullptr) return nb::borrow(found);
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  // A NaN is unequal even to another NaN, so the hashed lookup can miss a NaN key. The scan takes
  // the first missing key it meets.
  if (contrastive::is_missing(category)) {
    for (const auto& [key, code] : items(lookup)) {
      if (contrastive::is_missing(key)) return code;
    }
  }
  // Does the lookup for a mapping that is not a dict; for a dict it raises the usual `KeyError`
  // for an unknown category.
  return lookup[category];
}

namespace {

void require_width(std::size_t size, std::size_t width, const char* what) {
  if (size != width) {
    raise(PyExc_IndexError, "{} has {} values, but the engine's rows have {}", what, size, width);
  }
}

}  // namespace

/// Codes a row of category values and numbers, keeping the caller's values as they are.
std::vector<nb::object> coded_values(const Coding& coding, std::vector<nb::object> values) {
  // `values` is this function's own copy of the vector, and its entries are replaced, not changed.
  // Positions were resolved against `data_size`, so a shorter row needs its own check: position 4
  // is valid for a width of 5 but not for a row of 3.
  for (const Categorical& feature : coding.categorical) {
    if (feature.position >= values.size()) {
      raise(PyExc_IndexError, "index {} is out of bounds for axis 0 with size {}", feature.position,
            values.size());
    }
    values[feature.position] = code_of(feature.lookup, values[feature.position]);
  }
  return values;
}

// None becomes NaN, and any other value goes through Python's `float`, so the text "1.5" is read
// as 1.5 and text that is no number raises.
Row row_from(const std::vector<nb::object>& values) {
  Row row(static_cast<Eigen::Index>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    row[static_cast<Eigen::Index>(i)] =
        values[i].is_none() ? std::nan("") : to_double(builtin("float")(values[i]));
  }
  return row;
}

// Compares the number of values, not the shape, so the base values, stored as a (1, d) array, pass
// as a row of d. The result is a copy and does not depend on the array's lifetime.
Row row_of(Any value, std::size_t width, const char* what) {
  const ArrayView<double> view(value);
  require_width(view.size(), width, what);
  return Eigen::Map<const Row>(view.values().data(), static_cast<Eigen::Index>(width));
}

// The product of `shape` must equal the number of values, as the copy does not compare the two.
nb::object float_array(std::span<const double> values, const std::vector<std::size_t>& shape) {
  NewArray<double> array(shape);
  std::ranges::copy(values, array.values().begin());
  return array.object();
}

nb::object float_array(const Row& values, const std::vector<std::size_t>& shape) {
  return float_array(
      std::span<const double>(values.data(), static_cast<std::size_t>(values.size())), shape);
}

nb::object float_array(const Eigen::VectorXd& values, const std::vector<std::size_t>& shape) {
  return float_array(
      std::span<const double>(values.data(), static_cast<std::size_t>(values.size())), shape);
}

/// The decoded point: the nearest category at each categorical position, the number elsewhere.
std::vector<nb::object> decoded(const Coding& coding, std::span<const double> point) {
  // Starts from None, so a position listed as neither categorical nor numeric stays None.
  std::vector<nb::object> result(point.size(), nb::none());
  for (std::size_t k = 0; k < coding.categorical.size(); ++k) {
    const Categorical& feature = coding.categorical[k];
    if (feature.position >= point.size()) {
      raise(PyExc_IndexError, "index {} is out of bounds for axis 0 with size {}", feature.position,
            point.size());
    }
    // Index k is shared by `categorical` and `preferred`, so a tie between equal codes goes to the
    // explained row's own category when one is set.
    const std::size_t index =
        cx::nearest_code(feature.codes, point[feature.position], coding.preferred[k]);
    result[feature.position] = feature.categories.at(index);
  }
  for (const std::size_t position : coding.numeric) {
    if (position >= point.size()) {
      raise(PyExc_IndexError, "index {} is out of bounds for axis 0 with size {}", position,
            point.size());
    }
    result[position] = nb::float_(point[position]);
  }
  return result;
}

nb::list as_list(const std::vector<nb::object>& values) {
  nb::list list;
  for (const nb::object& value : values) list.append(value);
  return list;
}

/// The probabilities of the adapter's answer, one row for each point scored.
Matrix probabilities_of(Any answer, std::size_t rows) {
  // The adapter answers a pair; only the probabilities are used, and the class is worked out from
  // them where it is needed.
  const auto [probabilities, predictions] = unpack<2>(answer);
  const ArrayView<double> view(probabilities, 2, "the model's probabilities");
  // The row count must match because the mapping below reads `rows` rows, and a row without
  // classes would leave nothing to choose a class from.
  if (view.extent(0) != rows || view.extent(1) == 0) {
    raise(PyExc_ValueError,
          "the model answered probabilities of the shape {} for {} rows; expected one vector of "
          "class probabilities a row",
          probabilities.attr("shape"), rows);
  }
  return Eigen::Map<const Matrix>(view.values().data(), static_cast<Eigen::Index>(rows),
                                  static_cast<Eigen::Index>(view.extent(1)));
}

}  // namespace corvane::quarn
