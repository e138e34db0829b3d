// One explained row (`Transaction`) and the model adapter that scores its candidates
// (`QuarnModel`).
//
// The searches see only the row's controllable features. The adapter puts the constant ones back
// and hands the caller's scoring function a frame built column by column: numbers as a numeric
// column (whole numbers as 64-bit integers where the schema says so), categories and other values
// as an object column, so that the model meets the types it was trained on.
#include <algorithm>
#include <cmath>
#include <optional>

#include "corvane/metrics/explainability/explainers/contrastive/tandrel/tandrel.hpp"
#include "support/contrastive/values.hpp"
#include "support/explainers/answers.hpp"

namespace corvane::tandrel {
namespace {

// ---- Transaction ----------------------------------------------------------------------------

nb::object without(Any values, Any removal, bool columns) {
  // The bounds arrive as one row of n columns and keep that shape: [[5, 6, 7]] without position 1
  // is [[5, 7]]. The other statistics are flattened first, so that a position in `removal` counts
  // features whatever shape the array came in.
  const nb::object remove = imported("numpy", "delete");
  if (columns) return remove(values, removal, "axis"_a = 1);
  return remove(imported("numpy", "ravel")(values), removal);
}

// Splits the configured features into those the row may change and those it holds constant, then
// cuts the statistics by position. Afterwards index i in `base_values`, `stds`, the columns of
// `lb` and `ub`, the keys of `categorical_counts` and `controllable_features` means the same
// feature, the i-th controllable one.
void init_transaction(Self self, Any config, Any quarn_stats, Any data_row) {
  nb::object requested = requested_features(data_row);
  const nb::object features = config.attr("features");
  // A row without a usable request leaves every configured feature free, so nothing is constant
  // and nothing is removed below.
  if (requested.is_none()) requested = features;
  nb::dict constant;
  for (const auto& [name, position] : items(config.attr("features_indexes"))) {
    // The loop runs over the configured features, so a requested name that is not configured has
    // no effect.
    if (!contains(requested, name)) constant[name] = position;
  }
  // For features a, b, c, d and a request of [d, b], the constant ones are {a: 0, c: 2} and
  // `removal` is [0, 2].
  const nb::object removal = builtin("sorted")(constant.values());
  self.attr("const_features_indexes_dict") = constant;
  self.attr("base_values") = without(quarn_stats["base_values"], removal, false);
  self.attr("stds") = without(quarn_stats["stds"], removal, false);
  self.attr("lb") = without(quarn_stats["mins"], removal, true);
  self.attr("ub") = without(quarn_stats["maxs"], removal, true);
  nb::list controllable;
  std::int64_t index = 0;
  for (const Any name : features) {
    // Walks the configured order, not the order of the request: [d, b] still gives [b, d]. This
    // must match the order that the deletions above leave in the statistics, or values and names
    // would drift apart.
    if (!contains(removal, nb::int_(index++))) controllable.append(name);
  }
  self.attr("controllable_features") = controllable;
  const nb::object counts = quarn_stats["categorical_counts"];
  if (nb::len(removal) == 0) {
    // The shared dictionary itself, not a copy: a category added to it by one holder is seen by
    // the others.
    self.attr("categorical_counts") = counts;
  } else {
    const nb::object numeric = config.attr("numeric_features");
    const nb::object indexes = config.attr("features_indexes");
    nb::dict restricted;
    std::int64_t position = 0;
    for (const Any name : controllable) {
      // Counts are keyed by position, so they need renumbering once features drop out. With a
      // constant, b numeric and c categorical, the counts under 2 move to 1; numeric features take
      // up a position too, though they have no entry.
      if (!contains(numeric, name)) restricted[nb::int_(position)] = counts[indexes[name]];
      ++position;
    }
    self.attr("categorical_counts") = restricted;
  }
  self.attr("data_size") = nb::len(controllable);
  self.attr("config") = config;
  self.attr("data_row") = data_row;
}

// ---- QuarnModel ---------------------------------------------------------------------------

void init_model(Self self, Any transaction, Any scoring_fn, Any meta_values) {
  self.attr("transaction") = transaction;
  // Starts empty and is filled by `predict`, so a class index can be turned into its label only
  // after rows have been scored.
  self.attr("label_map") = nb::dict();
  self.attr("meta_values") = meta_values;
  self.attr("scoring_fn") = scoring_fn;
}

/// A real number, not a truth value; `number` is NumPy's base of its number types.
bool is_number(PyObject* value, Any number) {
  // Must come first: Python's bool is a subclass of int and would pass the integer check below.
  if (PyBool_Check(value) != 0) return false;
  if (PyFloat_Check(value) != 0 || PyLong_Check(value) != 0) return true;
  return is_instance(value, number);
}

// Asks whether the type offers `__index__`, which Python and NumPy integers do and floats do not,
// so 3.0 is not whole. Other types may offer it as well, hence `column_of` relies on the answer
// only together with `is_number`.
bool is_whole(PyObject* value) { return PyBool_Check(value) == 0 && PyIndex_Check(value) != 0; }

nb::object float_column(const std::vector<PyObject*>& cells) {
  NewArray<double> column({cells.size()});
  for (std::size_t i = 0; i < cells.size(); ++i) column.values()[i] = to_double(Any(cells[i]));
  return column.object();
}

// Without `truncate` the cells must be whole already and are read directly, which keeps integers
// beyond 2⁵³ exact. With it, a search's fractional candidate is cut towards zero for an integer
// feature: 3.7 becomes 3 and -3.7 becomes -3.
nb::object integer_column(const std::vector<PyObject*>& cells, bool truncate) {
  NewArray<std::int64_t> column({cells.size()});
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Any cell(cells[i]);
    if (!truncate) {
      column.values()[i] = to_integer(cell);
      continue;
    }
    const double value = std::trunc(to_double(cell));
    // Has to precede the range test: NaN compares false with both bounds and would otherwise reach
    // the cast, which is undefined for it.
    if (!std::isfinite(value)) {
      raise(PyExc_ValueError, "cannot convert {!r} to an integer", cell);
    }
    // 2⁶³ is the first double past the column's range; converting beyond it is undefined.
    if (value < -0x1p63 || value >= 0x1p63) {
      raise(PyExc_OverflowError, "{!r} does not fit a 64-bit integer column", cell);
    }
    column.values()[i] = static_cast<std::int64_t>(value);
  }
  return column.object();
}

nb::object object_column(const std::vector<PyObject*>& cells) {
  NewArray<PyObject*> column({cells.size()});
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The array owns a reference to each of its elements, so the cell gets a new one and whatever
    // the slot held before is released.
    Py_XSETREF(column.values()[i], Py_NewRef(cells[i]));
  }
  return column.object();
}

/// Numbers become a numeric column (integers when every one is whole), anything else stays an
/// object column.
nb::object column_of(const std::vector<PyObject*>& cells, Any number) {
  bool numbers = true;
  bool whole = true;
  for (PyObject* cell : cells) {
    numbers = numbers && is_number(cell, number);
    whole = whole && is_whole(cell);
  }
  // Both flags are still true for an empty column, which would make it an integer one. Otherwise
  // [1, 2] gives integers, [1, 2.5] doubles, and [1, "x"] or [1, True] stays an object column.
  if (cells.empty() || !numbers) return object_column(cells);
  return whole ? integer_column(cells, false) : float_column(cells);
}

bool integer_type(Any schema, Any name) {
  // A feature without a schema type is not an integer one; its column type then follows from its
  // values. The match is on part of the lowercased name, so "Int64", "bigint" and "long" all
  // count.
  const nb::object type = schema.attr("get")(name);
  if (!truthy(type)) return false;
  const std::string text = to_utf8(nb::str(type).attr("lower")());
  return text.find("int") != std::string::npos || text.find("long") != std::string::npos;
}

nb::object frame_of(Any transaction, Any data) {
  const nb::object config = transaction.attr("config");
  const nb::object controllable = transaction.attr("controllable_features");
  const nb::object numeric = config.attr("numeric_features");
  const nb::object constant = transaction.attr("const_features_indexes_dict");
  const nb::object row = transaction.attr("data_row");
  const ArrayView<PyObject*> cells(data, 2, "the candidate rows");
  const std::size_t rows = cells.extent(0);
  const std::size_t width = cells.extent(1);
  // Columns are matched to names by position alone, so a different width would put values under
  // the wrong features.
  if (width != nb::len(controllable)) {
    raise(PyExc_ValueError, "the candidate rows have {} columns for {} controllable features",
          width, nb::len(controllable));
  }
  const nb::object number = imported("numpy", "number");
  nb::dict columns;
  std::size_t j = 0;
  for (const Any name : controllable) {
    std::vector<PyObject*> column(rows);
    // The cells lie row after row: with a width of 3, row 2 of feature 1 is cell 2 * 3 + 1 = 7.
    for (std::size_t r = 0; r < rows; ++r) column[r] = cells.values()[r * width + j];
    ++j;
    const bool whole =
        contains(numeric, name) && integer_type(config.attr("features_schema"), name);
    columns[name] = whole ? integer_column(column, true) : column_of(column, number);
  }
  for (const Any name : constant.attr("keys")()) {
    // `value` keeps the object alive while the vector below holds bare pointers to it, one for
    // each candidate row.
    const nb::object value = row[name];
    columns[name] = column_of(std::vector<PyObject*>(rows, value.ptr()), number);
  }
  nb::dict ordered;
  // The dictionary's order becomes the frame's column order. Controllable features were added
  // first and constant ones after, so they are brought back to the configured order here.
  for (const Any name : config.attr("features")) ordered[name] = columns[name];
  return imported("pandas", "DataFrame")(ordered, "copy"_a = false);
}

// Learns labels from rows with a clear winner: predictions ["no", "yes"] with [[0.8, 0.2], [0.3,
// 0.7]] give {0: "no", 1: "yes"}. Without predictions, or with lengths that differ, nothing is
// learned and earlier entries stay.
void update_label_map(Self self, Any predictions, Any probabilities) {
  if (predictions.is_none() || nb::len(probabilities) != nb::len(predictions)) return;
  const nb::object labels = plain_values(predictions);
  const nb::object label_map = self.attr("label_map");
  std::size_t r = 0;
  for (const Any vector : probabilities) {
    // The counter moves on before any row is skipped, which keeps labels and vectors paired.
    const nb::object label = labels[nb::int_(r++)];
    // A gap among the predictions names no class.
    if (label.is_none() || vector.is_none() || nb::len(vector) == 0) continue;
    const ArrayView<double> values(vector);
    const std::span<const double> p = values.values();
    // A vector of empty vectors has a length but no probability.
    if (p.empty()) continue;
    const double largest = *std::ranges::max_element(p);
    // If the first probability is NaN, it stays the largest because nothing compares above it. It
    // equals nothing either, so the search ends past the last element, the count is 0 and that
    // position is not used.
    const auto at = std::ranges::find(p, largest);
    // A shared largest probability names no class.
    if (std::count(p.begin(), p.end(), largest) == 1) label_map[nb::int_(at - p.begin())] = label;
  }
}

// `data` has the controllable columns, while the scoring function sees the full frame. The pair
// comes back with probabilities first, and the label map is updated before the caller can ask for
// a label.
nb::tuple predict(Self self, Any data) {
  const nb::object frame = frame_of(self.attr("transaction"), data);
  const nb::object answer = self.attr("scoring_fn")(frame, self.attr("meta_values"));
  const explainers::ScoringAnswer read = explainers::read_answer(
      answer, self.attr("transaction").attr("config"), nb::len(frame), {"rows"});
  update_label_map(self, read.predictions, read.probabilities);
  return nb::make_tuple(read.probabilities, read.predictions);
}

}  // namespace

void declare_transaction(Module& m) {
  m.define_class("Transaction", "One explained row, restricted to its controllable features.")
      .method("__init__", "The row's statistics over the features that it lets change.",
              init_transaction, {"config", "quarn_stats", "data_row"});
}

// The base class is imported while the class is being defined; module.cpp names its module in
// `loads` before it calls this.
void declare_quarn_model(Module& m) {
  m.define_class(
       "QuarnModel", "Scores candidate rows of one explained row through the scoring function.",
       {imported("corvane.metrics.explainability.explainers.contrastive.pravlin", "Pravlin")})
      .method("__init__", "An adapter of the row's transaction and the scoring function.",
              init_model, {"transaction", "scoring_fn", {"meta_values", nb::none()}})
      .method("predict",
              "Scores the rows over the controllable features: the pair (probabilities, "
              "predictions), and learns which label each class index stands for.",
              predict, {"data"});
}

}  // namespace corvane::tandrel
