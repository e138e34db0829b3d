/*
 * Turns two sets of records into a matrix of weights in which each row is scaled by its own sum.
 * Squared norms are computed once per record, so a pair costs one dot product before its distance
 * passes through the chosen kernel. The diagonal is cleared between the kernel pass and the
 * scaling, and the scaling then works in place.
 */
#include "kernels/anomaly/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace corvane::kernels {
namespace {

std::vector<double> squared_norms(RowMatrix matrix) {
  std::vector<double> norms(matrix.rows, 0.0);
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    for (const double value : matrix.row(i)) norms[i] += value * value;
  }
  return norms;
}

// Takes the squared distance, so no square root is needed. For Student-t with eta 1 and 3 degrees
// of freedom, a distance of 3 gives (1 + 1)^-2 = 0.25.
double kernel_value(double distance, const SimilaritySettings& settings) {
  switch (settings.kernel) {
    case SimilarityKernel::student_t:
      return std::pow(1.0 + distance / ((settings.eta * settings.eta) * settings.deg_freedom),
                      -0.5 * (settings.deg_freedom + 1.0));
    case SimilarityKernel::gauss:
      return std::exp((-0.5 * distance) / (settings.eta * settings.eta));
    case SimilarityKernel::uniform:
      return 1.0;
  }
  return 1.0;
}

}  // namespace

// The shapes are compared first because this form of std::equal takes its length from the left
// matrix alone.
bool identical(RowMatrix left, RowMatrix right) {
  return left.rows == right.rows && left.cols == right.cols &&
         std::equal(left.values.begin(), left.values.end(), right.values.begin());
}

std::vector<double> similarity_weights(RowMatrix records, RowMatrix reference,
                                       const SimilaritySettings& settings) {
  if (records.cols != reference.cols) {
    throw std::invalid_argument("matmul: the records have " + std::to_string(records.cols) +
                                " columns and the reference records " +
                                std::to_string(reference.cols));
  }
  const std::vector<double> left = squared_norms(records);
  const std::vector<double> right = squared_norms(reference);
  std::vector<double> weights(records.rows * reference.rows);
  for (std::size_t i = 0; i < records.rows; ++i) {
    const auto x = records.row(i);
    for (std::size_t j = 0; j < reference.rows; ++j) {
      const auto y = reference.row(j);
      double cross = 0.0;
      for (std::size_t c = 0; c < x.size(); ++c) cross += x[c] * y[c];
      // For x = (1, 2) and y = (3, 4) the cross term is 11 and the norms are 5 and 25, so the
      // distance is -22 + 5 + 25 = 8.
      const double distance = -2.0 * cross + left[i] + right[j];
      weights[i * reference.rows + j] = kernel_value(distance, settings);
    }
  }
  // This must precede the sums, so that a record's weight with itself takes no share of its row.
  // The smaller row count bounds the diagonal when the matrices differ in height.
  if (settings.zero_diagonal) {
    for (std::size_t i = 0; i < std::min(records.rows, reference.rows); ++i) {
      weights[i * reference.rows + i] = 0.0;
    }
  }
  for (std::size_t i = 0; i < records.rows; ++i) {
    const auto begin = weights.begin() + static_cast<std::ptrdiff_t>(i * reference.rows);
    double sum = 0.0;
    for (auto it = begin; it != begin + static_cast<std::ptrdiff_t>(reference.rows); ++it)
      sum += *it;
    for (auto it = begin; it != begin + static_cast<std::ptrdiff_t>(reference.rows); ++it)
      *it /= sum;
  }
  return weights;
}

}  // namespace corvane::kernels
