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

/// The column of exactly that name, looked up in the frame on first use and then kept. An
/// expression built by name costs the driver several calls into the JVM each time; a column of
/// the frame costs one, once.
class FrameColumn {
 public:
  FrameColumn(Any df, Any name) : df_(df), name_(name) {}
  const nb::object& get();

 private:
  Any df_;
  Any name_;
  nb::object column_;
};

/// The frame without the column `name`, and with `value` under that name placed last. The value
/// stands for a working column `working` that the frame added and then renamed, so where the frame
/// already had a column `working`, the value takes that column's place instead.
///
/// One projection does what adding, dropping and renaming columns would do in three, and each
/// step of a Spark frame is analysed at once, on the driver.
nb::object replaced_last(Any df, Any name, const char* working, Any value);

}  // namespace corvane
