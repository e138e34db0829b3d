/*
 * Merges two mappings of row counts and nested importance lists into a new one. For each
 * aggregation method present on both sides, the lists are flattened into a Grid, combined number
 * by number and rebuilt in the same nesting. The row counts serve as weights for the means, so
 * they must travel with the importances they describe.
 */
#include "corvane/metrics/explainability/impl/kelmarth/accumulator.hpp"

#include <functional>
#include <vector>

#include "kernels/shap/importance.hpp"

namespace corvane::kelmarth {
namespace {

constexpr const char* kEntities = "corvane.metrics.explainability.entity.constants";

/// A nested list of numbers, flattened, with the length of each level.
struct Grid {
  std::vector<double> values;
  std::vector<std::size_t> shape;
};

// Walks depth first; the first list met at a depth fixes its length and later siblings must match.
// [[1, 2], [3, 4]] gives values 1, 2, 3, 4 and shape 2, 2.
void flatten(Any value, std::size_t depth, Grid& grid) {
  if (!nb::isinstance<nb::list>(value) && !nb::isinstance<nb::tuple>(value)) {
    grid.values.push_back(to_double(value));
    return;
  }
  const std::size_t length = nb::len(value);
  if (grid.shape.size() == depth) {
    grid.shape.push_back(length);
  } else if (grid.shape[depth] != length) {
    raise(PyExc_ValueError, "global importances of different shapes cannot be merged");
  }
  for (const Any element : value) flatten(element, depth + 1, grid);
}

Grid grid_of(Any value) {
  Grid grid;
  flatten(value, 0, grid);
  return grid;
}

// The cursor is shared by the whole recursion, so numbers are read back in the order flatten wrote
// them.
nb::object nested(const Grid& grid, std::size_t depth, std::size_t& at) {
  if (depth == grid.shape.size()) return nb::float_(grid.values[at++]);
  nb::list level;
  for (std::size_t i = 0; i < grid.shape[depth]; ++i) level.append(nested(grid, depth + 1, at));
  return level;
}

nb::object merged(Any left, Any right, const std::function<double(double, double)>& merge) {
  Grid a = grid_of(left);
  const Grid b = grid_of(right);
  // A level that mixes numbers and lists can give equal shapes with different counts, so the
  // counts are compared too; this keeps b.values[i] in range.
  if (a.shape != b.shape || a.values.size() != b.values.size()) {
    raise(PyExc_ValueError, "global importances of different shapes cannot be merged");
  }
  for (std::size_t i = 0; i < a.values.size(); ++i) a.values[i] = merge(a.values[i], b.values[i]);
  std::size_t at = 0;
  return nested(a, 0, at);
}

// Returns the same object, not a copy; add_in_place leaves it unchanged because it writes to a
// copy of its left operand.
nb::object zero(Self /*self*/, Any value) { return nb::borrow(value); }

nb::dict add_in_place(Self /*self*/, Any dict1, Any dict2) {
  const auto result = nb::borrow<nb::dict>(dict1.attr("copy")());
  const nb::object p = dict1["total_records"];
  const nb::object q = dict2["total_records"];
  result["total_records"] = p + q;
  const double left_rows = to_double(p);
  const double right_rows = to_double(q);
  const nb::object methods = imported(kEntities, "ShapAggregationMethod");
  const nb::object max_abs = methods.attr("MAX_ABS").attr("value");
  for (const Any method : methods.attr("values")()) {
    const nb::object left = dict1.attr("get")(method, nb::list());
    const nb::object right = dict2.attr("get")(method, nb::list());
    // With nothing on the right, the copy already holds the left value.
    if (!truthy(right)) continue;
    if (!truthy(left)) {
      result[method] = right;
    } else if (equals(method, max_abs)) {
      result[method] = merged(left, right, kernels::maximum);
    } else {
      // Means of 0.2 over 100 rows and 0.4 over 300 rows merge to (20 + 120) / 400 = 0.35.
      result[method] = merged(left, right, [&](double a, double b) {
        return (a * left_rows + b * right_rows) / (left_rows + right_rows);
      });
    }
  }
  return result;
}

}  // namespace

void declare_accumulator(Module& m) {
  m.loads({"pyspark.accumulators", kEntities});
  m.define_class("KelmarthAccumulator",
                 "Merges the global importances of explained chunks in a Spark accumulator.",
                 {imported("pyspark.accumulators", "AccumulatorParam")})
      .method("zero", "The starting value of a copy: `value` itself.", zero,
              {{"value", nb::dict()}})
      .method("addInPlace", "A new mapping: the rows added up and the importances merged.",
              add_in_place, {"dict1", "dict2"});
}

}  // namespace corvane::kelmarth
