// Filling missing cells from a linear latent model  x ≈ W·z + mu.
//
// Each column of the data is one record over the model's rows. Its latent z is the least-squares
// fit over the record's observed cells, of minimum norm when the observed rows do not determine it
// (no observed cell gives z = 0); the missing cells become W·z + mu and the observed cells stay.
#pragma once

#include <vector>

#include "kernels/matrix.hpp"

namespace corvane::kernels {

struct Imputation {
  std::vector<double> filled;  // the data's shape, row-major
  std::vector<double> latent;  // latent dimensions × records, row-major
};

/// `data` is P × N with NaN for missing cells, `loadings` P × q, `mean` P values.
Imputation impute_transfer(RowMatrix data, RowMatrix loadings, std::span<const double> mean);

}  // namespace corvane::kernels
