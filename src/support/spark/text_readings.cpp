/*
 * Asks Spark's `try_cast` whether values can be read as another type, and refuses those that would
 * match nothing. TextReadings casts the caller's texts in a small frame of their own and keeps the
 * resulting rows by text, while Unread casts the cells of the caller's frame and counts what is
 * left. Both gather values through `note` and query later.
 */
#include "support/spark/text_readings.hpp"

#include "support/spark/comparison.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/number_column.hpp"

namespace corvane {
namespace {

/// The type as which a text is read against the column; none where it is read otherwise.
nb::object reading_type(Any column_type) {
  for (const char* kind : {"BooleanType", "DateType", "TimestampType", "TimestampNTZType"}) {
    if (is_type(column_type, kind)) return column_type.attr("simpleString")();
  }
  return nb::none();
}

}  // namespace

// A type's position is the number of types noted before it: the first gets 0, the second 1. `read`
// casts in that same order, so positions must never change.
nb::object TextReadings::note(Any name, Any value) {
  if (!nb::isinstance<nb::str>(value)) return nb::none();
  if (!schema_.is_valid()) schema_ = df_.attr("schema");
  nb::object type = reading_type(schema_[name].attr("dataType"));
  if (type.is_none()) return type;
  const nb::object text = checked(PyUnicode_FromObject(value.ptr()));
  if (!contains(texts_, text)) texts_[text] = nb::none();
  if (!contains(types_, type)) types_[type] = nb::len(types_);
  return type;
}

nb::object TextReadings::value_for(Any name, Any value, Any setting) {
  const nb::object type = note(name, value);
  if (type.is_none()) return nb::borrow(value);
  const nb::object text = checked(PyUnicode_FromObject(value.ptr()));
  // A row of readings holds one entry per type plus the text. With two types noted it has 3
  // entries, and 3 <= 2 is false; once a third type is noted, 3 <= 3 is true and everything is
  // read again.
  if (!contains(readings_, text) || nb::len(nb::object(readings_[text])) <= nb::len(types_)) {
    read();
  }
  if (nb::object(readings_[text][types_[type]]).is_none()) {
    const Place place{schema_[name].attr("dataType"), nb::borrow(name), nb::borrow(value),
                      nb::borrow(setting)};
    refuse_value(place, formatted("Spark reads no {} from it, so it would equal no cell", type));
  }
  return nb::borrow(value);
}

void TextReadings::read() {
  nb::list rows;
  for (const auto& [text, unused] : texts_) rows.append(nb::make_tuple(text));
  const nb::object text = spark::function("col")("t");
  nb::list casts;
  for (const auto& [type, unused] : types_) casts.append(text.attr("try_cast")(type));
  casts.append(text);
  const nb::object frame = df_.attr("sparkSession")
                               .attr("createDataFrame")(rows, "t string", "verifySchema"_a = false)
                               .attr("select")(*casts);
  // The last entry is the text itself, so rows are matched by content and not by the order in
  // which Spark returns them.
  for (const Any row : frame.attr("collect")()) readings_[row[-1]] = builtin("tuple")(row);
}

// A repeated pair of column and type is dropped, so a refusal names the value and setting that
// were noted first.
void Unread::note(Any name, Any read_as, Any given, Any setting) {
  for (const Noted& known : noted_) {
    if (equals(known.name, name) && equals(known.read_as, read_as)) return;
  }
  noted_.push_back({nb::borrow(name), nb::borrow(read_as), nb::borrow(given), nb::borrow(setting)});
}

void Unread::refuse() {
  if (noted_.empty()) return;
  const nb::object count = spark::function("count");
  nb::list counts;
  for (const Noted& noted : noted_) {
    const nb::object column = column_named(df_, noted.name);
    counts.append(count(column));
    counts.append(count(column.attr("try_cast")(noted.read_as)));
  }
  const nb::object row = df_.attr("agg")(*counts).attr("collect")()[0];
  for (std::size_t i = 0; i < noted_.size(); ++i) {
    // `count` skips nulls, and each noted value owns two neighbouring counts: for i = 1, entry 2
    // counts the cells and entry 3 the readable ones. A column that is empty or all null is not
    // refused.
    const bool holds = to_integer(row[nb::int_(2 * i)]) > 0;
    if (holds && to_integer(row[nb::int_(2 * i + 1)]) == 0) {
      const Noted& noted = noted_[i];
      const Place place{df_.attr("schema")[noted.name].attr("dataType"), noted.name, noted.given,
                        noted.setting};
      refuse_value(place, formatted("no cell of the column spells a {}, so it would equal no cell",
                                    noted.read_as));
    }
  }
  noted_.clear();
}

}  // namespace corvane
