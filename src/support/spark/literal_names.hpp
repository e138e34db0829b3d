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

/// `df[name]` for the column of exactly that name; a name that is no text (a position) as given.
nb::object column_named(Any df, Any name);

/// A frame whose columns all bear plain working names, for Spark's ML stages: they read each of
/// the frame's column names as a path, and fail on a dot or a backtick in any of them. A frame
/// whose names are all plain already is used as it is.
class PlainFrame {
 public:
  explicit PlainFrame(Any frame);
  /// The frame that a stage takes.
  [[nodiscard]] const nb::object& frame() const { return frame_; }
  /// The working name of one of the frame's columns; a name the frame lacks stays as it is, so
  /// that the stage reports it.
  [[nodiscard]] nb::object input(Any name) const;
  /// The working name under which a stage adds the column that is to come back as `name`.
  [[nodiscard]] nb::object output(Any name);
  /// The stage's answer, a working frame with added columns, under the caller's names: the
  /// frame's columns, then the added ones that `output` named, in the stage's order.
  [[nodiscard]] nb::object restored(Any result) const;

 private:
  bool renamed_ = false;
  nb::object frame_;
  nb::dict working_;   // caller's name -> working name
  nb::dict restored_;  // working name -> caller's name, the frame's columns first
};

/// The frame without the column `name`, and with `value` under that name placed last. The value
/// stands for a working column `working` that the frame added and then renamed, so where the frame
/// already had a column `working`, the value takes that column's place instead.
///
/// One projection does what adding, dropping and renaming columns would do in three, and each
/// step of a Spark frame is analysed at once, on the driver.
nb::object replaced_last(Any df, Any name, const char* working, Any value);

}  // namespace corvane
