#include "support/explainers/answers.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "support/contrastive/values.hpp"
#include "support/numeric/arrays.hpp"

namespace corvane::explainers {
namespace {

nb::object numpy(const char* name) { return imported("numpy", name); }

bool is_frame(Any value) { return is_instance(value, imported("pandas", "DataFrame")); }

std::size_t rank_of(Any array) { return static_cast<std::size_t>(to_integer(array.attr("ndim"))); }

std::size_t extent(Any array, std::size_t axis) {
  return static_cast<std::size_t>(to_integer(array.attr("shape")[nb::int_(axis)]));
}

/// An answer or an item that can be iterated only once, as the list of what it yields: it stands
/// for that sequence, and is looked at more than once.
nb::object materialised(Any value) {
  if (is_instance(value, imported("collections.abc", "Iterator"))) return builtin("list")(value);
  return nb::borrow(value);
}

/// What an answer that is not the pair is, for its refusal. A mapping iterates over its keys, so
/// it is named by them.
std::string answer_form(Any answer) {
  if (is_frame(answer)) return to_utf8(formatted("a DataFrame of shape {}", answer.attr("shape")));
  if (is_instance(answer, imported("collections.abc", "Mapping"))) {
    const nb::object keys = nb::str(", ").attr("join")(builtin("map")(builtin("repr"), answer));
    return to_utf8(formatted("a {} of the keys {}", kind_name(answer), keys));
  }
  const bool text = nb::isinstance<nb::str>(answer) || nb::isinstance<nb::bytes>(answer);
  if (text || !nb::isinstance<nb::iterable>(answer)) {
    return to_utf8(formatted("{} {!r}", kind_name(answer), answer));
  }
  if (has_attribute(answer, "shape")) {
    return to_utf8(formatted("{} of shape {}", kind_name(answer), answer.attr("shape")));
  }
  return to_utf8(formatted("{} of {} items", kind_name(answer), nb::len(answer)));
}

/// The pair taken apart. A data frame iterates over its column labels, a mapping over its keys
/// and a text over its letters, so none of them is taken for the pair whatever its length.
std::vector<nb::object> pair_of(Any answer, const AnswerReading& reading) {
  const char* refusal =
      reading.bare_predictions
          ? "The scoring function must answer the pair (predictions, probabilities) or its "
            "predictions alone, not {}"
          : "The scoring function must answer the pair (predictions, probabilities), not {}";
  const bool text = nb::isinstance<nb::str>(answer) || nb::isinstance<nb::bytes>(answer);
  if (is_frame(answer) || is_instance(answer, imported("collections.abc", "Mapping")) || text ||
      !nb::isinstance<nb::iterable>(answer)) {
    raise(PyExc_ValueError, refusal, answer_form(answer));
  }
  std::vector<nb::object> items = elements(answer);
  if (items.size() != 2) raise(PyExc_ValueError, refusal, answer_form(answer));
  return items;
}

/// A sparse matrix as its dense rows, and an iterator as the list of what it yields: a table or a
/// sequence held otherwise, which NumPy would read as one object.
nb::object plain_form(Any value) {
  if (truthy(imported("scipy.sparse", "issparse")(value))) return value.attr("toarray")();
  return materialised(value);
}

/// `value` as an array, its items kept as they are where NumPy cannot give them one shape.
nb::object array_of(Any given) {
  const nb::object value = plain_form(given);
  return try_except(
      PyExc_ValueError, [&] { return nb::object(numpy("asarray")(value)); },
      [&](Any /*error*/) { return contrastive::object_row(elements(value)); });
}

bool is_object_array(Any array) { return to_utf8(array.attr("dtype").attr("kind")) == "O"; }

/// The item as one value a row: a data frame's or an array's single column read as its values.
nb::object column_of(Any item) {
  nb::object array = is_frame(item) ? item.attr("to_numpy")() : array_of(item);
  if (rank_of(array) == 2 && extent(array, 1) == 1) return array.attr("ravel")();
  return array;
}

/// The item as an array of rows: a data frame's values, and cells that are vectors (a series of
/// lists, a list of arrays, a frame's one column of them) stacked. Vectors of different lengths
/// answer none, with their lengths in `ragged`.
nb::object rows_of(Any item, std::string& ragged) {
  nb::object array = is_frame(item) ? item.attr("to_numpy")() : array_of(item);
  if (!is_object_array(array)) return array;
  const std::size_t rank = rank_of(array);
  const bool cells = rank == 1 || (rank == 2 && extent(array, 1) == 1);
  if (!cells || nb::len(array) == 0) return array;
  nb::list vectors;
  nb::object shape;
  for (const nb::object& cell : elements(array.attr("ravel")())) {
    const nb::object vector = array_of(cell);
    if (rank_of(vector) == 0) return array;
    if (shape.is_valid() && !equals(shape, vector.attr("shape"))) {
      ragged = to_utf8(
          formatted("probability vectors of the shapes {} and {}", shape, vector.attr("shape")));
      return nb::none();
    }
    shape = vector.attr("shape");
    vectors.append(vector);
  }
  return numpy("stack")(vectors);
}

std::string problem_of(Any config) {
  const nb::object problem = attribute_or(config, "problem_type", nb::none());
  return to_utf8(nb::repr(attribute_or(problem, "value", problem)));
}

/// An item of another shape than the one read: `answered` says what it is, `short_form` what a
/// row should have been, and `long_form` how the problem type reads the item.
[[noreturn]] void refuse_shape(const std::string& answered, std::size_t rows,
                               const AnswerReading& reading, Any config, const char* short_form,
                               const std::string& long_form) {
  raise(PyExc_ValueError,
        "The scoring function answered {} for {} {}, not {}: under the problem type {} {}",
        answered, rows, reading.scored, short_form, problem_of(config), long_form);
}

/// What an item is: its shape, or its kind where NumPy sees one object in it (a number, a mapping,
/// a set), whose shape () would say nothing of it.
std::string shape_text(const char* item, Any value, Any array) {
  if (rank_of(array) > 0) return to_utf8(formatted("{} of shape {}", item, array.attr("shape")));
  const std::string kind = kind_name(value);
  const bool vowel = std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
  return std::string(item) + " as " + (vowel ? "an " : "a ") + kind;
}

/// `(rows,)` or `(rows, classes)` as a row count names it.
std::string shape_for(std::size_t rows, bool classes) {
  return classes ? "(" + std::to_string(rows) + ", classes)" : "(" + std::to_string(rows) + ",)";
}

std::string singular(const AnswerReading& reading) {
  const std::string plural = reading.scored;
  return plural.ends_with('s') ? plural.substr(0, plural.size() - 1) : plural;
}

nb::object probabilities_of(Any item, std::size_t rows, const AnswerReading& reading, Any config,
                            bool one_a_row) {
  const std::string row = singular(reading);
  const std::string short_form = "one vector a " + row;
  std::string long_form =
      "the second item of (predictions, probabilities) is read as one vector "
      "of class probabilities a " +
      row + ", of shape " + shape_for(rows, true);
  if (one_a_row)
    long_form += ", or one probability a " + row + ", of shape " + shape_for(rows, false);
  if (item.is_none()) {
    refuse_shape("probabilities None", rows, reading, config, short_form.c_str(), long_form);
  }
  std::string ragged;
  const nb::object table = rows_of(item, ragged);
  if (!ragged.empty()) refuse_shape(ragged, rows, reading, config, short_form.c_str(), long_form);
  const std::size_t rank = rank_of(table);
  const bool shaped = (rank == 2 && extent(table, 1) > 0) || (rank == 1 && one_a_row);
  if (!shaped || extent(table, 0) != rows) {
    refuse_shape(shape_text("probabilities", item, table), rows, reading, config,
                 short_form.c_str(), long_form);
  }
  if (rank == 2 && extent(table, 1) < reading.row_classes) {
    raise(PyExc_ValueError,
          "The scoring function answered {} for {} {}: {} classes, where the row's own "
          "probabilities hold {}. Each vector must hold a probability for every class of the row",
          shape_text("probabilities", item, table), rows, reading.scored, extent(table, 1),
          reading.row_classes);
  }
  // A frame's values come column by column; the library sums a row's numbers as a C array's.
  return numpy("ascontiguousarray")(real_array(table, "The scoring function's probabilities"));
}

/// Labels in a form that NumPy reads cell by cell, each in the kind it was answered in. NumPy
/// would read a nullable integer column with a gap as floats (1 as 1.0), could not read an Arrow
/// text view at all, and would make a text of each number or NaN listed beside a text.
nb::object labels_form(Any given) {
  nb::object item = materialised(given);
  if (is_frame(item) && nb::len(nb::object(item.attr("columns"))) == 1) {
    const nb::slice every_row{nb::none(), nb::none(), nb::none()};
    return labels_form(item.attr("iloc")[nb::make_tuple(every_row, 0)]);
  }
  const nb::object kind = attribute_or(item, "dtype", nb::none());
  if (is_instance(kind, imported("pandas.api.extensions", "ExtensionDtype"))) {
    return contrastive::object_row(elements(item));
  }
  if (nb::isinstance<nb::list>(item) || nb::isinstance<nb::tuple>(item)) {
    return numpy("asarray")(item, "dtype"_a = "object");
  }
  return item;
}

/// The predictions with each gap as None. pandas' NA, NaT, NaN and None all mark a prediction that
/// the model could not give; NA has no truth and NaN no order, so either would reach each
/// comparison of labels as a fault of its own.
nb::object with_gaps_as_none(Any column) {
  const nb::object gaps = imported("pandas", "isna")(column);
  if (!truthy(gaps.attr("any")())) return nb::borrow(column);
  nb::object marked = column.attr("astype")("object");
  marked[gaps] = nb::none();
  return marked;
}

/// Whether the answer is the predictions alone: one number a row, as an array, a column or a
/// frame's one column. The pair never reads so, since its first item is itself one value a row.
bool holds_one_number_a_row(Any answer, std::size_t rows) {
  const nb::object column = column_of(answer);
  if (rank_of(column) != 1 || extent(column, 0) != rows) return false;
  if (!is_object_array(column)) return true;
  for (const nb::object& cell : elements(column)) {
    if (to_integer(numpy("ndim")(cell)) != 0) return false;
  }
  return true;
}

nb::object predictions_of(Any item, std::size_t rows, const AnswerReading& reading, Any config,
                          bool numbers) {
  const std::string row = singular(reading);
  const std::string short_form = "one " + std::string(numbers ? "number" : "value") + " a " + row;
  const std::string long_form = "the first item of (predictions, probabilities) is read as " +
                                std::string(numbers ? "" : "None or ") + "one prediction a " + row +
                                ", of shape " + shape_for(rows, false);
  if (item.is_none()) {
    if (!numbers) return nb::none();
    refuse_shape("predictions None", rows, reading, config, short_form.c_str(), long_form);
  }
  nb::object column = column_of(numbers ? nb::borrow(item) : labels_form(item));
  const bool counted = numbers || reading.counted_predictions;
  if (rank_of(column) != 1 || (counted && extent(column, 0) != rows)) {
    refuse_shape(shape_text("predictions", item, column), rows, reading, config, short_form.c_str(),
                 long_form);
  }
  if (!numbers) return with_gaps_as_none(column);
  return numpy("ascontiguousarray")(real_array(column, "The scoring function's predictions"));
}

bool is_regression(Any config) {
  const nb::object regression =
      imported("corvane.common.utils.constants", "ProblemType").attr("REGRESSION");
  return config.attr("problem_type").is(regression);
}

}  // namespace

ScoringAnswer read_answer(Any given, Any config, std::size_t rows, const AnswerReading& reading) {
  const nb::object answer = materialised(given);
  if (reading.bare_predictions) {
    const nb::object predictions =
        holds_one_number_a_row(answer, rows) ? answer : pair_of(answer, reading)[0];
    return {predictions_of(predictions, rows, reading, config, true), nb::none()};
  }
  const std::vector<nb::object> pair = pair_of(answer, reading);
  if (!reading.by_problem_type) {
    return {predictions_of(pair[0], rows, reading, config, false),
            probabilities_of(pair[1], rows, reading, config, false)};
  }
  if (is_regression(config))
    return {predictions_of(pair[0], rows, reading, config, true), nb::none()};
  return {nb::none(), probabilities_of(pair[1], rows, reading, config, true)};
}

nb::list classes_of(Any predictions) {
  const nb::object values = numpy("asarray")(predictions);
  const nb::object named = values[numpy("logical_not")(imported("pandas", "isna")(values))];
  return nb::borrow<nb::list>(numpy("unique")(named).attr("tolist")());
}

}  // namespace corvane::explainers
