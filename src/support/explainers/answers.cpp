#include "support/explainers/answers.hpp"

#include <string>
#include <vector>

#include "support/numeric/arrays.hpp"

namespace corvane::explainers {
namespace {

nb::object numpy(const char* name) { return imported("numpy", name); }

bool is_frame(Any value) { return is_instance(value, imported("pandas", "DataFrame")); }

std::size_t rank_of(Any array) { return static_cast<std::size_t>(to_integer(array.attr("ndim"))); }

std::size_t extent(Any array, std::size_t axis) {
  return static_cast<std::size_t>(to_integer(array.attr("shape")[nb::int_(axis)]));
}

/// The pair taken apart. A data frame iterates over its column labels, and a text over its
/// letters, so neither is taken for the pair whatever its length.
std::vector<nb::object> pair_of(Any answer) {
  const char* refusal =
      "The scoring function must answer the pair (predictions, probabilities), not {}";
  if (is_frame(answer)) {
    raise(PyExc_ValueError, refusal, formatted("a DataFrame of shape {}", answer.attr("shape")));
  }
  const bool text = nb::isinstance<nb::str>(answer) || nb::isinstance<nb::bytes>(answer);
  if (text || !nb::isinstance<nb::iterable>(answer)) {
    raise(PyExc_ValueError, refusal, formatted("{} {!r}", kind_name(answer), answer));
  }
  std::vector<nb::object> items = elements(answer);
  if (items.size() != 2) {
    raise(PyExc_ValueError, refusal, formatted("{} of {} items", kind_name(answer), items.size()));
  }
  return items;
}

/// `value` as an array, its items kept as they are where NumPy cannot give them one shape.
nb::object array_of(Any value) {
  return try_except(
      PyExc_ValueError, [&] { return nb::object(numpy("asarray")(value)); },
      [&](Any /*error*/) {
        const std::vector<nb::object> cells = elements(value);
        nb::object array = numpy("empty")(cells.size(), "dtype"_a = "object");
        for (std::size_t i = 0; i < cells.size(); ++i) array[nb::int_(i)] = cells[i];
        return array;
      });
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

std::string shape_text(const char* item, Any array) {
  return to_utf8(formatted("{} of shape {}", item, array.attr("shape")));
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
    refuse_shape(shape_text("probabilities", table), rows, reading, config, short_form.c_str(),
                 long_form);
  }
  // A frame's values come column by column; the library sums a row's numbers as a C array's.
  return numpy("ascontiguousarray")(real_array(table, "The scoring function's probabilities"));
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
  nb::object column = column_of(item);
  const bool counted = numbers || reading.counted_predictions;
  if (rank_of(column) != 1 || (counted && extent(column, 0) != rows)) {
    refuse_shape(shape_text("predictions", column), rows, reading, config, short_form.c_str(),
                 long_form);
  }
  if (!numbers) return column;
  return numpy("ascontiguousarray")(real_array(column, "The scoring function's predictions"));
}

bool is_regression(Any config) {
  const nb::object regression =
      imported("corvane.common.utils.constants", "ProblemType").attr("REGRESSION");
  return config.attr("problem_type").is(regression);
}

}  // namespace

ScoringAnswer read_answer(Any answer, Any config, std::size_t rows, const AnswerReading& reading) {
  const std::vector<nb::object> pair = pair_of(answer);
  if (!reading.by_problem_type) {
    return {predictions_of(pair[0], rows, reading, config, false),
            probabilities_of(pair[1], rows, reading, config, false)};
  }
  if (is_regression(config))
    return {predictions_of(pair[0], rows, reading, config, true), nb::none()};
  return {nb::none(), probabilities_of(pair[1], rows, reading, config, true)};
}

}  // namespace corvane::explainers
