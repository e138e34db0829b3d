// Quoting for SQL dialects that delimit identifiers with backticks and escape string literals with
// a backslash, Spark SQL among them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::kernels {

/// `name` between backticks, each backtick inside doubled.
std::string quoted_identifier(std::string_view name);

/// `text` between single quotes, each backslash doubled and each single quote escaped.
std::string quoted_literal(std::string_view text);

}  // namespace corvane::kernels
