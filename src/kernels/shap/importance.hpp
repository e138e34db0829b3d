// SHAP values in the layout of the response, and their reduction to global importances.
//
// The response keeps one block of rows × features per class, class first. Explainers answer
// either that, or rows × features × outputs, or, for a binary model with one output v (a boosted
// classifier, a regressor of 0/1 labels), rows × features only; then the explainer reports the two
// classes as −v and v, with base values as its model's output has them (one_output.hpp). A
// regression batch is one block. Global importances reduce each block over its rows, feature by
// feature.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvane::kernels {

/// The extents of SHAP values held class first: blocks (classes) of rows × features.
struct Blocks {
  std::size_t classes = 1;
  std::size_t rows = 0;
  std::size_t features = 0;

  [[nodiscard]] std::size_t size() const { return classes * rows * features; }
};

enum class Aggregation { mean_abs, max_abs, mean_sq };

/// Rows × features × outputs, rearranged into `target` class first.
void outputs_first(std::span<const double> source, Blocks extents, std::span<double> target);

/// One raw output per row and feature, as two classes: −v, then v.
void mirrored(std::span<const double> source, std::span<double> target);

/// The larger of two importances as NumPy's maximum has it: a NaN on either side is the answer, so
/// that merging partial maxima gives the same whatever their order.
[[nodiscard]] double maximum(double left, double right);

/// One number per class and feature, class first: the blocks reduced over their rows. Means divide
/// by the number of rows; a batch without rows has no importances and answers nothing.
std::vector<double> aggregate(std::span<const double> values, Blocks extents, Aggregation method);

}  // namespace corvane::kernels
