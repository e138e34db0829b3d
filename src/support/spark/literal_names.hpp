// Spark columns addressed by their literal names.
//
// Spark reads a name given as text as a path: "a.b" is the field b of the column a, and a backtick
// opens a quoted part. Column names come from the caller's configuration and may hold either, so
// every name is quoted before Spark sees it.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// The name between backticks, each backtick inside doubled, for Spark's parser.
nb::str spark_quoted(Any name);

/// `functions.col` of the quoted name: the top-level column of exactly that name.
nb::object spark_column(Any name);

/// The frame without the column `name`, and with `value` under that name placed last. The value
/// stands for a working column `working` that the frame added and then renamed, so where the frame
/// already had a column `working`, the value takes that column's place instead.
///
/// One projection does what adding, dropping and renaming columns would do in three, and each
/// step of a Spark frame is analysed at once, on the driver.
nb::object replaced_last(Any df, Any name, const char* working, Any value);

}  // namespace corvane
