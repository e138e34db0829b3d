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
// Every value, and each bound of a range, is read in its own kind (`plain_value`) and meets the
// column through the one comparison (`as_compared`, `as_bound`); a null adds no member. A text
// meets a numeric column as the exact number it spells, a truth-valued, date or time column as
// Spark reads it (`TextReadings`); a text column meets values of other kinds as Spark reads its
// cells outside ANSI mode, in both modes (`Unread`).
#pragma once

#include <cstddef>
#include <vector>

#include "bind/bind.hpp"
#include "support/spark/comparison.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/python_values.hpp"
#include "support/spark/text_readings.hpp"

namespace corvane {

/// `tests[0] | tests[1] | ...`, nested as a balanced tree so that its depth grows with the
/// logarithm of the count. Spark evaluates it left to right and stops at the first true test, as
/// it does a chain. `tests` must not be empty.
nb::object any_of(const std::vector<nb::object>& tests);

/// The membership of one column, built from the elements of a caller's list in their order.
class Membership {
 public:
  /// The membership of the column `name` in the values given as `setting`, which a refusal names.
  Membership(Any df, Any name, const char* setting)
      : df_(df), name_(name), setting_(setting), column_(df, name), texts_(df), unread_(df) {}

  /// The column of exactly that name; the first use looks it up.
  const nb::object& column() { return column_.get(); }
  /// A value at `position` of the list. Its literal is made here, so that a value that cannot be
  /// one fails where the walk reaches it; a text against a numeric column waits for the one query
  /// that reads all such texts, before the test is made.
  void add_value(Any value, std::size_t position);
  /// A condition of the caller's own at `position` of the list.
  void add_condition(nb::object test, std::size_t position);
  /// The inclusive range [low, high] at `position` of the list, each bound read as a single value
  /// is (`as_bound`). Spark orders no truth value among numbers in either mode, so a bound of one
  /// against a column of the other is a `ValueError` naming the range and the column.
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
    nb::object first;  // the caller's first value of the group, as a refusal names it
  };
  struct Condition {
    nb::object test;
    std::size_t last;
  };

  struct Text {
    nb::object text;
    std::size_t position;
  };

  void add_plain(Plain plain, std::size_t position, Any given);
  /// The caller's value `given` at its place in this column.
  Place place(Any given);
  /// The column as a group of values of the kind meets it, with the casts of the values: a text
  /// column as Spark reads its cells as that kind, in both modes.
  nb::object compared_column(Any kind, Any given, Casts& casts);
  /// Adds the texts that wait for their reading.
  void read_texts();
  nb::object set_test(const Group& group);
  /// The column's type; the first use reads it.
  const nb::object& type();

  Any df_;
  Any name_;
  nb::str setting_;
  FrameColumn column_;
  std::vector<Group> groups_;
  std::vector<Condition> conditions_;
  TextReadings texts_;
  Unread unread_;
  std::vector<Text> waiting_;
  nb::object type_;
  bool read_setting_ = false;
  nb::object column_type_;  // the column's type outside ANSI mode; none in ANSI mode
};

}  // namespace corvane
