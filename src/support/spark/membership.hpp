// Whether a column's value is one of a list of the caller's values, as one set test a kind of
// value.
//
// Tested value by value, a list nests one condition a value, and Spark's analyser and code
// generator recurse through the nesting: a few hundred values overflow the JVM's stack. Spark's
// own set membership (`isin`) takes the whole list in one expression, and hashes it when it is
// long.
//
// It answers what comparing the column with each value answered. Spark reconciles the types of a
// comparison pair by pair, but those of a set test across all its members, so the values are
// grouped by the type of their literal and each group is one set test. In ANSI mode Spark then
// reads a group as the comparisons did. Outside ANSI mode text and the other types meet
// differently: a comparison reads the text as the other type, where a set test reads the other
// value as text. There the column and the group are cast to the comparison's type explicitly.
// A truth value and a number meet as Spark's comparison outside ANSI mode reads them, in both
// modes, the truth value counting as 1 or 0, where ANSI mode refuses the pair.
//
// Every value is read in its own kind where it meets the column (`as_compared`): a NumPy scalar as
// the plain value it holds, a decimal NaN or infinity as the float of that value, and None, pandas'
// NA and NaT as a null, which equals nothing and adds no member. A number that no Spark literal
// holds (a whole number beyond 64 bits, a decimal beyond 38 digits, a fraction, a long double
// beyond a double) selects the cells that equal it exactly: it becomes a literal of the column's
// own type where that type holds it, and equals no cell where it does not. Against a text column,
// whose comparison reads the text as the value's type, such a number is a decimal literal where
// 38 digits hold it and is refused otherwise. A text meets a numeric column as the number Spark
// reads from it (`TextReadings`). A value of a kind that Spark cannot compare with the column's
// type, a number with a date for one, is refused by a `ValueError` naming the column and the
// value rather than by Spark's analysis.
#pragma once

#include <cstddef>
#include <vector>

#include "bind/bind.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/text_readings.hpp"

namespace corvane {

/// Whether the frame's session runs in ANSI mode: any setting but "false".
bool ansi_mode(Any df);

/// `tests[0] | tests[1] | ...`, nested as a balanced tree so that its depth grows with the
/// logarithm of the count. Spark evaluates it left to right and stops at the first true test, as
/// it does a chain. `tests` must not be empty.
nb::object any_of(const std::vector<nb::object>& tests);

/// A caller's value as the plain Python value it holds, with the kind of its literal: the name of
/// its Spark type where that is atomic, its Python type otherwise.
struct Plain {
  nb::object value;
  nb::object kind;
};

/// The membership of one column, built from the elements of a caller's list in their order.
class Membership {
 public:
  Membership(Any df, Any name) : df_(df), name_(name), column_(df, name), texts_(df) {}

  /// The column of exactly that name; the first use looks it up.
  const nb::object& column() { return column_.get(); }
  /// A value at `position` of the list. Its literal is made here, so that a value that cannot be
  /// one fails where the walk reaches it; a text against a numeric column waits for the one query
  /// that reads all such texts, before the test is made.
  void add_value(Any value, std::size_t position);
  /// A condition of the caller's own at `position` of the list.
  void add_condition(nb::object test, std::size_t position);
  /// The inclusive range [low, high] at `position` of the list. Spark orders no truth value among
  /// numbers in either mode, so a bound of one against a column of the other is a `ValueError`
  /// naming the range and the column.
  void add_range(Any low, Any high, std::size_t position);
  /// Whether any value or condition holds: true or, where none does, false or null. The tests run
  /// from the list's end to its start, the order in which nested conditions ran. With neither
  /// values nor conditions, false.
  [[nodiscard]] nb::object test();
  /// The integer 1 where any value or condition holds, 0 elsewhere, null cells included.
  [[nodiscard]] nb::object marker();

 private:
  struct Group {
    nb::object kind;  // the Python type of the values, or a name for the ones told apart here
    nb::list literals;
    std::size_t last;
  };
  struct Condition {
    nb::object test;
    std::size_t last;
  };

  struct Text {
    nb::object text;
    std::size_t position;
  };

  void add_plain(Plain plain, std::size_t position);
  /// Adds the texts that wait for their reading.
  void read_texts();
  nb::object set_test(const Group& group);
  /// The column's type; the first use reads it.
  const nb::object& type();

  Any df_;
  Any name_;
  FrameColumn column_;
  std::vector<Group> groups_;
  std::vector<Condition> conditions_;
  TextReadings texts_;
  std::vector<Text> waiting_;
  nb::object type_;
  bool read_setting_ = false;
  nb::object column_type_;  // the column's type outside ANSI mode; none in ANSI mode
};

/// Whether a row holds one of a list of combinations, each a value for each of several columns.
///
/// Tested one by one, each combination is a conjunction of comparisons, and every row pays for
/// every combination. Here the combinations are the rows of a small frame, one for each signature
/// of columns and literal types, whose columns have the types that the values' literals would
/// have, and each frame is one existence test, which Spark plans as a hash join: a row's cost no
/// longer grows with their number. A cell still meets a value under Spark's comparison of the two
/// types, as it met the literal. Spark types a whole-number literal compared with a decimal by the
/// digits of its value, so there such a value is a decimal of that many digits. A combination with
/// a value of no atomic literal type stays a conjunction, as does one that compares text with
/// another type in ANSI mode, and one with a null value holds no row. A truth value and a number
/// meet as the set test has them meet.
class Combinations {
 public:
  explicit Combinations(Any df) : df_(df) {}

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
    nb::object literal;    // made for a value of no atomic type only
  };
  struct Signature {
    nb::list key;  // the columns, then the types
    nb::list rows;
  };

  /// The type of the column `name`; the first use reads the frame's schema.
  nb::object type_of(Any name);
  bool is_decimal(Any name);
  /// Whether the column holds text that Spark reads as another type strictly, failing on a cell
  /// that is none: in ANSI mode. A conjunction reads a cell only where its earlier comparisons
  /// held, and a join reads every cell, so such a comparison stays in a conjunction, where it
  /// fails on the same rows.
  bool reads_text_strictly(Any name);
  nb::object existence_test(const Signature& signature);

  Any df_;
  nb::object schema_;
  std::vector<Cell> cells_;
  bool holds_null_ = false;
  std::vector<Signature> signatures_;
  std::vector<nb::object> conjunctions_;
  bool read_setting_ = false;
  bool ansi_ = false;
};

}  // namespace corvane
