// The caller's texts that meet columns of truth values, dates or times, and the text cells that
// meet the caller's values of another kind: each read as Spark's cast outside ANSI mode reads it.
//
// Spark's own casts read them, in one query for all that are noted before the first is asked for:
// the rules of truth values, dates and times are Spark's. A text that the cast cannot read is
// refused by name in both modes: in ANSI mode Spark would fail the query on it, and outside it the
// comparison would be null, and a favourable "approved" against a true/false label would silently
// select no row. A text against a numeric column is the number it spells (`as_compared`), which
// takes no query.
//
// A text cell meets a value of another kind as Spark outside ANSI mode reads it, in both modes: a
// cell that spells no such value equals none, where ANSI mode would fail the query on it. A column
// none of whose cells spells one, though it holds some, can equal no such value, and the value is
// refused by name (`Unread`).
#pragma once

#include <vector>

#include "bind/bind.hpp"

namespace corvane {

class TextReadings {
 public:
  explicit TextReadings(Any df) : df_(df) {}

  /// Notes a value that will meet the column `name`, so that one query reads every text noted;
  /// answers the type as which the text is read, or none where it is no text or the column holds
  /// no truth values, dates or times.
  nb::object note(Any name, Any value);
  /// The value to compare with the column `name`, as it is; a `ValueError` names the setting, the
  /// column and the text that Spark reads no value of the column's type from.
  nb::object value_for(Any name, Any value, Any setting);

 private:
  /// Reads every text noted as every type noted; each reading ends with the text itself.
  void read();

  Any df_;
  nb::object schema_;
  nb::dict texts_;  // the texts noted, in their order
  nb::dict types_;  // type -> position of its reading
  nb::dict readings_;
};

/// The values that meet text columns as another type, each checked against the column's cells.
class Unread {
 public:
  explicit Unread(Any df) : df_(df) {}

  /// Notes that `given`, the caller's value given as `setting`, meets the text column `name` read
  /// as the type `read_as`.
  void note(Any name, Any read_as, Any given, Any setting);
  /// Refuses by name the first value noted against a column that holds cells, none of which Spark
  /// reads as the value's type; one query checks them all.
  void refuse();

 private:
  struct Noted {
    nb::object name;
    nb::object read_as;
    nb::object given;
    nb::object setting;
  };

  Any df_;
  std::vector<Noted> noted_;
};

}  // namespace corvane
