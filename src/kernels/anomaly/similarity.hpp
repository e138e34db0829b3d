// Row-normalised similarity weights between records.
//
// Entry (i, j) is a kernel of the squared Euclidean distance between record i of the first matrix
// and record j of the second, divided by the sum of row i, so each row weighs the second matrix's
// records by how much they resemble record i. The distance is |x|² + |y|² − 2 x·y, as a matrix
// product gives it, and is used as computed: rounding may leave tiny negative values where two
// records coincide.
#pragma once

#include <vector>

#include "kernels/matrix.hpp"

namespace corvane::kernels {

enum class SimilarityKernel { student_t, gauss, uniform };

struct SimilaritySettings {
  double eta = 1.0;
  SimilarityKernel kernel = SimilarityKernel::student_t;
  double deg_freedom = 3.0;
  /// Whether the weight of record i with record i is set to zero before the normalisation.
  bool zero_diagonal = true;
};

/// Whether two matrices have the same shape and equal entries (NaN equals nothing).
bool identical(RowMatrix left, RowMatrix right);

/// The N × Ntrain weights, row-major. Different column counts are `std::invalid_argument`.
std::vector<double> similarity_weights(RowMatrix records, RowMatrix reference,
                                       const SimilaritySettings& settings);

}  // namespace corvane::kernels
