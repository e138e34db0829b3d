// Cell values as the contrastive explainers compare them, and rows of them as object arrays.
#pragma once

#include <vector>

#include "bind/bind.hpp"

namespace corvane::contrastive {

/// None, a NaN, or one of pandas' markers of a missing value.
bool is_missing(Any value);

/// `left == right`, except that two missing values are the same category.
bool same_value(Any left, Any right);

/// A new two-dimensional array of element type object holding the rows, which are all as wide.
nb::object object_rows(const std::vector<std::vector<nb::object>>& rows, std::size_t width);

/// A new one-dimensional array of element type object holding the values as they are.
nb::object object_row(const std::vector<nb::object>& values);

/// The values of a one-dimensional sequence, each kept as it is (no common type is imposed).
std::vector<nb::object> row_values(Any row);

}  // namespace corvane::contrastive
