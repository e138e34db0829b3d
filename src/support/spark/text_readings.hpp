// Texts of the caller's that meet numeric columns, read as Spark's comparison of the column with
// the text reads them.
//
// Spark's own casts read them, in one query for all that are noted before the first is asked for:
// the rules differ by type and mode, in whitespace, signs, fractions of whole numbers, exponents,
// suffixes and digits of other scripts. A text that the cast cannot read is refused by name in both
// modes: in ANSI mode Spark would fail the query on it, and outside it the comparison would be null
// and a favourable "yes" against a 0/1 label would silently select no row.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// The type as which Spark reads text compared with a numeric column: a whole-number column's own
/// type, or in ANSI mode a bigint; a double in ANSI mode for every fractional column; outside it a
/// floating column's or a whole decimal column's own type, and a double for any other decimal
/// column. None for a column of another type.
nb::object text_type(Any column_type, bool ansi);

class TextReadings {
 public:
  explicit TextReadings(Any df) : df_(df) {}

  /// Notes a value that will meet the column `name`, so that one query reads every text noted;
  /// answers the type as which the text is read, or none where it is no text or the column is
  /// not numeric.
  nb::object note(Any name, Any value);
  /// The value to compare with the column `name`: a text against a numeric column as the number
  /// Spark reads from it, every other value as it is. A `ValueError` names the column and the text
  /// that Spark reads no number from.
  nb::object value_for(Any name, Any value);

 private:
  /// Reads every text noted as every type noted; each reading ends with the text itself.
  void read();

  Any df_;
  nb::object schema_;
  nb::dict texts_;  // the texts noted, in their order
  nb::dict types_;  // type -> position of its reading
  nb::dict readings_;
  bool read_setting_ = false;
  bool ansi_ = false;
};

}  // namespace corvane
