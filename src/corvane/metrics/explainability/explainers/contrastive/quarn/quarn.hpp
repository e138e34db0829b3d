// What the files of the contrastive engine share: its coding table and its searches.
#pragma once

#include <optional>
#include <vector>

#include "bind/bind.hpp"
#include "kernels/contrastive/search.hpp"

namespace corvane::quarn {

namespace cx = kernels::contrastive;
using cx::Matrix;
using cx::Row;

/// One categorical feature as the engine codes it.
struct Categorical {
  std::size_t position;
  nb::object lookup;
  std::vector<nb::object> categories;
  std::vector<double> codes;
};

/// The engine's coding table, read once for a whole search.
struct Coding {
  std::size_t width = 0;
  std::vector<Categorical> categorical;
  std::vector<std::size_t> numeric;
  /// For each categorical feature, the category of the explained row, preferred on ties.
  std::vector<std::optional<std::size_t>> preferred;
};

/// The coding table as the engine's attributes hold it, with no category preferred.
Coding coding_of(Self self);
/// The code of a category; a missing value finds a missing key, as it is the same category.
nb::object code_of(Any lookup, Any category);
/// Codes a row of category values and numbers, keeping the caller's values as they are.
std::vector<nb::object> coded_values(const Coding& coding, std::vector<nb::object> values);
/// The decoded point: the nearest category at each categorical position, the number elsewhere.
std::vector<nb::object> decoded(const Coding& coding, std::span<const double> point);

Row row_from(const std::vector<nb::object>& values);
/// An array of `width` numbers as a row; another size is an `IndexError`.
Row row_of(Any value, std::size_t width, const char* what);
nb::object float_array(std::span<const double> values, const std::vector<std::size_t>& shape);
nb::object float_array(const Row& values, const std::vector<std::size_t>& shape);
nb::object float_array(const Eigen::VectorXd& values, const std::vector<std::size_t>& shape);
nb::list as_list(const std::vector<nb::object>& values);
/// The probabilities of the adapter's answer, one row for each point scored.
Matrix probabilities_of(Any answer, std::size_t rows);

nb::dict categorical_to_real(Any columns, Any column_counts);
nb::object compute_sd_counts(Any sd, Any columns, Any column_counts, Any cat_var_lookup);
nb::list compute_numeric_columns(Any base_value, Any categorical_columns);
nb::list get_arg_max(Any probabilities);

/// The engine's settings; a count of iterations below zero runs none, as a loop over it would,
/// and fewer than one direction a gradient estimate, or a real setting that is NaN or infinite, is
/// a `ValueError` that names it.
cx::Settings settings_of(Self self);
/// Settings, base values, bounds and spreads as the search kernel takes them.
cx::Problem problem_of(Self self, std::size_t width);
/// The model and the engine's generator as the kernel calls them; with a number of iterations,
/// and while the engine's `debug` is true, a progress bar shows them.
cx::Hooks hooks_of(Self self, const Coding& coding);
nb::object importances(const cx::Importance& importance);
/// The answers of the two searches, decoded for the caller.
nb::dict positive(Self self, const Coding& coding, const Row& row, std::size_t target);
nb::dict negative(Self self, const Coding& coding, const Row& row, std::size_t target);

}  // namespace corvane::quarn
