// Whether a row holds one of a list of combinations, each a value for each of several columns.
//
// Tested one by one, each combination is a conjunction of comparisons, and every row pays for
// every combination. Here the combinations are the rows of a small frame, one for each signature
// of columns and literal types, whose columns have the types that the values' literals would
// have, and each frame is one existence test, which Spark plans as a hash join: a row's cost no
// longer grows with their number. A cell still meets a value under Spark's comparison of the two
// types, as it met the literal. Spark types a whole-number literal compared with a decimal by the
// digits of its value, so there such a value is a decimal of that many digits. A combination with
// a value of no atomic literal type stays a conjunction, as does one that meets a text column with
// a value of another kind, whose cells are read as that kind, and one with a null value holds no
// row. A truth value and a number meet as the set test has them meet: each value meets its column
// through the one comparison (`as_compared`).
#pragma once

#include <vector>

#include "bind/bind.hpp"
#include "support/spark/comparison.hpp"
#include "support/spark/python_values.hpp"
#include "support/spark/text_readings.hpp"

namespace corvane {

/// The combinations of one frame, built in the caller's order.
class Combinations {
 public:
  /// The combinations of values given as `setting`, which a refusal names.
  Combinations(Any df, Any setting) : df_(df), setting_(nb::borrow(setting)), unread_(df) {}

  /// A value of the combination being built, for the column `name`. A value of no atomic literal
  /// type gets its literal here, so that one that cannot be a literal fails where the walk
  /// reaches it.
  void add_value(Any name, Any value);
  /// Ends the combination being built.
  void close();
  /// Appends the tests of the combinations closed: whether a row holds any of them.
  void add_tests(std::vector<nb::object>& tests);

 private:
  struct Cell {
    nb::object name;
    Plain plain;
    nb::object type;       // the literal's type as DDL text; none where it is no atomic type
    nb::object row_value;  // the value as the frame's column of that type holds it
    nb::object literal;    // made for a value that a conjunction compares
    Casts casts;           // how a text column and the value meet, where they are of other kinds
  };
  struct Signature {
    nb::list key;  // the columns, then the types
    nb::list rows;
  };

  /// The type of the column `name`; the first use reads the frame's schema.
  nb::object type_of(Any name);
  bool is_decimal(Any name);
  nb::object existence_test(const Signature& signature);

  Any df_;
  nb::object setting_;
  Unread unread_;
  nb::object schema_;
  std::vector<Cell> cells_;
  bool holds_null_ = false;
  std::vector<Signature> signatures_;
  std::vector<nb::object> conjunctions_;
};

}  // namespace corvane
