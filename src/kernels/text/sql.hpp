// SQL condition text for dialects that delimit identifiers with backticks and escape string
// literals with a backslash, Spark SQL among them. Names and values are always quoted, so a value
// can only ever be compared with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::kernels {

/// `name` between backticks, each backtick inside doubled.
std::string quoted_identifier(std::string_view name);

/// `text` between single quotes, each backslash doubled and each single quote escaped, and split
/// into adjacent literals between "$" and "{" so that Spark substitutes no variable in it.
std::string quoted_literal(std::string_view text);

/// `column operation 'value'`, both quoted.
std::string comparison(std::string_view column, std::string_view operation, std::string_view value);

/// Whether the column lies within [low, high], or outside it. The bounds are numbers in text.
std::string range_condition(std::string_view column, std::string_view low, std::string_view high,
                            bool inside);

/// The conditions joined by a blank, the connector and a blank.
std::string joined(const std::vector<std::string>& conditions, std::string_view connector);

}  // namespace corvane::kernels
