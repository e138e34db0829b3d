/*
 * Rearranges SHAP values so that each class has its own contiguous block, and reduces such blocks
 * to one importance per class and feature. The two rearranging functions fill a buffer that the
 * caller has sized, and the reduction reads that same class-first layout. Spans of the wrong size
 * raise std::length_error before an element is read or written.
 */
#include "kernels/shap/importance.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace corvane::kernels {
namespace {

void require_size(std::size_t actual, std::size_t expected, const char* what) {
  if (actual != expected) throw std::length_error(std::string(what) + " has the wrong size");
}

double contribution(double value, Aggregation method) {
  return method == Aggregation::mean_sq ? value * value : std::abs(value);
}

}  // namespace

void outputs_first(std::span<const double> source, Blocks extents, std::span<double> target) {
  require_size(source.size(), extents.size(), "the SHAP values");
  require_size(target.size(), extents.size(), "the reordered SHAP values");
  const std::size_t block = extents.rows * extents.features;
  for (std::size_t row = 0; row < extents.rows; ++row) {
    for (std::size_t feature = 0; feature < extents.features; ++feature) {
      // The same cell number addresses the source and a target block. With 2 rows, 3 features and
      // 2 classes, row 1, feature 2 is cell 5: its outputs at 10 and 11 go to 5 and 11.
      const std::size_t cell = row * extents.features + feature;
      const double* outputs = source.data() + cell * extents.classes;
      for (std::size_t output = 0; output < extents.classes; ++output) {
        target[output * block + cell] = outputs[output];
      }
    }
  }
}

void mirrored(std::span<const double> source, std::span<double> target) {
  require_size(target.size(), 2 * source.size(), "the two classes of SHAP values");
  // The source is read a second time below, so it must not share memory with the target.
  std::ranges::transform(source, target.begin(), [](double value) { return -value; });
  std::ranges::copy(source, target.begin() + static_cast<std::ptrdiff_t>(source.size()));
}

double maximum(double left, double right) {
  // With NaN on the right the comparison is false, which returns the right side.
  return std::isnan(left) || left >= right ? left : right;
}

std::vector<double> aggregate(std::span<const double> values, Blocks extents, Aggregation method) {
  require_size(values.size(), extents.size(), "the SHAP values");
  // A mean would otherwise divide zero by zero.
  if (extents.rows == 0) return {};
  // Zero suits both the sum and the maximum, since no contribution is negative.
  std::vector<double> result(extents.classes * extents.features, 0.0);
  for (std::size_t block = 0; block < extents.classes; ++block) {
    const double* rows = values.data() + block * extents.rows * extents.features;
    double* importances = result.data() + block * extents.features;
    for (std::size_t row = 0; row < extents.rows; ++row) {
      const double* cells = rows + row * extents.features;
      for (std::size_t feature = 0; feature < extents.features; ++feature) {
        const double part = contribution(cells[feature], method);
        double& importance = importances[feature];
        // A NaN wins the maximum and keeps it, as it does the means.
        importance = method == Aggregation::max_abs ? maximum(importance, part) : importance + part;
      }
    }
  }
  if (method != Aggregation::max_abs) {
    const auto count = static_cast<double>(extents.rows);
    for (double& importance : result) importance /= count;
  }
  return result;
}

}  // namespace corvane::kernels
