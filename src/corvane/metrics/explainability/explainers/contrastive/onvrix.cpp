// The single-feature counterfactual search: one feature changed until the label changes.
//
// Candidate rows change one listed feature each (every other known category, or a ten-point grid
// between the bounds, nearest to the row's value first) and are scored in one batch; the first
// candidate whose label differs wins. A numeric winner is then narrowed towards the row's value
// (the refinement kernel), one batch a level, and the answer reports the label and probability
// of the row it answers, as the batch that scored that row gave them.
//
// The recorded prediction may be stale: the model may label the unchanged row otherwise. A
// candidate that merely differs from the recording may then carry the row's own label, and the
// refinement, which works on values rounded to three decimals, would narrow onto such a value next
// to the row. So the first batch also scores the row itself, and a flip (first pass or any level)
// that carries the row's own label is no counterfactual: the search then finds nothing.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "bind/bind.hpp"
#include "kernels/contrastive/counterfactual.hpp"
#include "support/contrastive/values.hpp"

namespace corvane {
namespace {

namespace cx = kernels::contrastive;
using Rows = std::vector<std::vector<nb::object>>;

void init(Self self, Any model, Any base_values, Any categorical_counts, Any standard_devs,
          Any lower_bounds, Any upper_bounds) {
  const nb::object config = model.attr("transaction").attr("config");
  self.attr("model") = model;
  self.attr("feature_columns") = builtin("list")(config.attr("features"));
  self.attr("categorical_columns") = builtin("list")(config.attr("categorical_features"));
  self.attr("base_values") = base_values;
  self.attr("categorical_counts") = categorical_counts;
  self.attr("standard_devs") = standard_devs;
  self.attr("upper_bounds") = upper_bounds;
  self.attr("lower_bounds") = lower_bounds;
}

/// A whole number exactly of the plain integer type takes the whole-number grid.
bool plain_integer(Any value) { return PyLong_CheckExact(value.ptr()) != 0; }

/// Python's `int(value)` for a whole-number feature: exact however large, an error for NaN and
/// infinity, which bounds of no number give.
nb::object grid_value(double value, bool integer) {
  return integer ? checked(PyLong_FromDouble(value)) : nb::object(nb::float_(value));
}

/// Copies of the row with the feature at `position` set to each value, in order.
void add_rows(Rows& rows, const std::vector<nb::object>& row, std::size_t position,
              const std::vector<nb::object>& values) {
  for (const nb::object& value : values) {
    rows.push_back(row);
    rows.back()[position] = value;
  }
}

struct Scored {
  std::vector<nb::object> labels;
  nb::object probabilities;
  bool has_labels = false;
};

Scored scored(Self self, const Rows& rows, std::size_t width) {
  const nb::object answer =
      self.attr("model").attr("predict")(contrastive::object_rows(rows, width));
  Scored result{.labels = {}, .probabilities = answer[nb::int_(0)]};
  const nb::object labels = answer[nb::int_(1)];
  // Without labels no candidate can be told to flip: nothing is found.
  result.has_labels = !labels.is_none();
  if (result.has_labels) result.labels = elements(labels);
  // A label names its candidate by position, so one for each row is all that can be read.
  if (result.has_labels && result.labels.size() != rows.size()) {
    raise(PyExc_ValueError, "the model answered {} labels for {} rows", result.labels.size(),
          rows.size());
  }
  return result;
}

/// Whether a candidate's label tells it apart from the prediction. A gap, where the model gave no
/// label, tells nothing: taken for a flip, it would be reported as the counterfactual's class.
bool differs(Any label, Any other) {
  return !contrastive::is_missing(label) && truthy(compare(label, Py_NE, other));
}

std::optional<std::size_t> first_flip(const Scored& batch, Any prediction) {
  for (std::size_t k = 0; k < batch.labels.size(); ++k) {
    if (differs(batch.labels[k], prediction)) return k;
  }
  return std::nullopt;
}

nb::object largest(Any vector) { return builtin("max")(vector); }

struct Candidates {
  Rows rows;
  /// Each numeric feature's ascending grid and whether it holds whole numbers.
  std::map<std::size_t, std::pair<std::vector<double>, bool>> grids;
};

/// The position of a feature, at which the row must hold a value.
std::size_t position_of(Any names, Any name, std::size_t width) {
  const auto position = static_cast<std::size_t>(to_integer(names.attr("index")(name)));
  if (position >= width) {
    raise(PyExc_IndexError, "the row has {} values, but {!r} is feature {}", width, name, position);
  }
  return position;
}

void add_categorical(Self self, Candidates& candidates, const std::vector<nb::object>& row,
                     std::size_t position) {
  const nb::object counts = self.attr("categorical_counts").attr("get")(position, nb::none());
  std::vector<nb::object> others;
  for (const Any category : counts.attr("keys")()) {
    if (!contrastive::same_value(category, row[position])) others.push_back(nb::borrow(category));
  }
  add_rows(candidates.rows, row, position, others);
}

void add_numeric(Self self, Candidates& candidates, const std::vector<nb::object>& row,
                 std::size_t position) {
  const auto column = nb::int_(position);
  const double lb = to_double(self.attr("lower_bounds")[nb::int_(0)][column]);
  const double ub = to_double(self.attr("upper_bounds")[nb::int_(0)][column]);
  const bool integer = plain_integer(row[position]);
  const std::vector<double> grid = cx::value_grid(lb, ub, integer);
  candidates.grids[position] = {grid, integer};
  std::vector<nb::object> values;
  for (const double value : cx::distance_order(grid, to_double(row[position]))) {
    values.push_back(grid_value(value, integer));
  }
  add_rows(candidates.rows, row, position, values);
}

Candidates candidates_of(Self self, const std::vector<nb::object>& row, Any explanation_features) {
  const nb::object features = self.attr("feature_columns");
  const nb::object categorical = self.attr("categorical_columns");
  Candidates candidates;
  for (const Any name : explanation_features) {
    // A name that is no feature of the model cannot be changed, so it is passed over.
    if (!contains(features, name)) continue;
    const std::size_t position = position_of(features, name, row.size());
    if (contains(categorical, name)) {
      add_categorical(self, candidates, row, position);
    } else {
      add_numeric(self, candidates, row, position);
    }
  }
  return candidates;
}

/// The first position at which the candidate differs from the row.
std::optional<std::size_t> changed_position(const std::vector<nb::object>& candidate,
                                            const std::vector<nb::object>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!contrastive::same_value(candidate[i], row[i])) return i;
  }
  return std::nullopt;
}

/// A candidate whose label differs from the prediction, with the label and probability that its
/// batch gave it.
struct Flip {
  std::vector<nb::object> row;
  nb::object outcome;
  nb::object probability;
};

/// Narrows the numeric feature at `i` of the flip towards the row's value, one scored batch a
/// level, and takes the nearest value that still flips. False when a level's nearest flip carries
/// `own`, the model's label of the unchanged row: the narrowing has reached the row's own class.
bool refine(Self self, Flip& flip, const std::vector<nb::object>& row, std::size_t i,
            const std::pair<std::vector<double>, bool>& numeric_grid, Any prediction, Any own) {
  const auto& [grid, integer] = numeric_grid;
  const double value = to_double(flip.row[i]);
  const auto index = static_cast<std::size_t>(std::ranges::find(grid, value) - grid.begin());
  const double input = to_double(row[i]);
  const cx::Bracket bracket = cx::first_bracket(grid, index, cx::rounded(input));
  nb::object level_outcome;
  nb::object level_probability;
  bool own_class = false;
  const auto refinement =
      cx::refine(input, bracket, integer, [&](const std::vector<double>& values) {
        std::vector<nb::object> cells;
        cells.reserve(values.size());
        for (const double v : values) cells.push_back(grid_value(v, integer));
        Rows rows;
        add_rows(rows, row, i, cells);
        const Scored level = scored(self, rows, row.size());
        const std::optional<std::size_t> found = first_flip(level, prediction);
        if (found && !differs(level.labels[*found], own)) {
          own_class = true;
          return std::optional<std::size_t>();
        }
        if (found) {
          level_outcome = level.labels[*found];
          level_probability = largest(level.probabilities[nb::int_(*found)]);
        }
        return found;
      });
  if (own_class) return false;
  if (!refinement) return true;
  if (refinement->limit_reached) {
    builtin("print")("Exiting optimization as max recursion limit reached.");
  }
  flip.row[i] = grid_value(refinement->value, integer);
  flip.outcome = std::move(level_outcome);
  flip.probability = std::move(level_probability);
  return true;
}

nb::dict answer(const Flip& flip, std::size_t changed) {
  nb::list importance;
  for (std::size_t k = 0; k < flip.row.size(); ++k) {
    importance.append(k == changed ? nb::object(nb::float_(1.0)) : nb::object(nb::int_(0)));
  }
  nb::list changed_row;
  for (const nb::object& value : flip.row) changed_row.append(value);
  nb::dict result;
  result["counterfactual"] = changed_row;
  result["feature_importance"] = importance;
  result["outcome"] = flip.outcome;
  result["probability"] = flip.probability;
  return result;
}

nb::dict explain(Self self, Any data, Any prediction, Any explanation_features) {
  const std::vector<nb::object> row = contrastive::row_values(data.attr("copy")());
  Candidates candidates = candidates_of(self, row, explanation_features);
  if (candidates.rows.empty()) return {};
  // The row itself is scored last in the same batch, for the label that every answer must differ
  // from.
  candidates.rows.push_back(row);
  Scored first = scored(self, candidates.rows, row.size());
  candidates.rows.pop_back();
  if (!first.has_labels) return {};
  const nb::object own = first.labels.back();
  first.labels.pop_back();
  const std::optional<std::size_t> winner = first_flip(first, prediction);
  if (!winner || !differs(first.labels[*winner], own)) return {};
  const std::optional<std::size_t> changed = changed_position(candidates.rows[*winner], row);
  // A model that labels one row two ways in a batch still changes nothing with it.
  if (!changed) return {};
  Flip flip{.row = candidates.rows[*winner],
            .outcome = first.labels[*winner],
            .probability = largest(first.probabilities[nb::int_(*winner)])};
  if (!contains(self.attr("categorical_counts"), nb::int_(*changed)) &&
      !refine(self, flip, row, *changed, candidates.grids.at(*changed), prediction, own)) {
    return {};
  }
  return answer(flip, *changed);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(onvrix, m, "The single-feature counterfactual search.") {
  using namespace corvane;
  m.loads({"numpy", "corvane.metrics.explainability.explainers.contrastive.pravlin"});
  m.define_class("Onvrix", "Finds one feature whose new value changes the model's label.")
      .attribute("INTERVALS", cx::kIntervals)
      .attribute("DECIMALS", cx::kDecimals)
      .attribute("MAX_RECURSION", cx::kMaxRecursion)
      .method("__init__", "A search over the model adapter and the row's statistics.", init,
              {"model", "base_values", "categorical_counts", "standard_devs", "lower_bounds",
               "upper_bounds"})
      .method("explain",
              "The row with one feature changed so that the label differs from `prediction`, "
              "with its importance, label and probability; empty when no single change does.",
              explain, {"data", "prediction", "explanation_features"});
}
