/*
 * Solves each column of the data independently and rebuilds only its NaN cells. The observed cells
 * pick the matching rows of the loadings, a least-squares solve over those rows gives the column's
 * latent values, and these predict the gaps. The result starts as a copy of the data, so the last
 * loop finds the gaps by testing the copy itself.
 */
#include "kernels/anomaly/imputation.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <stdexcept>

namespace corvane::kernels {

Imputation impute_transfer(RowMatrix data, RowMatrix loadings, std::span<const double> mean) {
  if (loadings.rows != data.rows || mean.size() != data.rows) {
    throw std::invalid_argument("the loadings and the mean need one row for each row of the data");
  }
  const std::size_t latent = loadings.cols;
  Imputation result;
  result.filled.assign(data.values.begin(), data.values.end());
  result.latent.assign(latent * data.cols, 0.0);
  for (std::size_t n = 0; n < data.cols; ++n) {
    std::vector<std::size_t> observed;
    for (std::size_t p = 0; p < data.rows; ++p) {
      if (!std::isnan(data.values[p * data.cols + n])) observed.push_back(p);
    }
    Eigen::VectorXd z = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(latent));
    // With nothing observed or no latent dimension the solver is skipped and z stays zero, so
    // missing cells receive their row's mean.
    if (!observed.empty() && latent > 0) {
      Eigen::MatrixXd design(observed.size(), latent);
      Eigen::VectorXd known(observed.size());
      for (std::size_t k = 0; k < observed.size(); ++k) {
        const std::size_t p = observed[k];
        for (std::size_t q = 0; q < latent; ++q) {
          design(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(q)) =
              loadings.values[p * latent + q];
        }
        known(static_cast<Eigen::Index>(k)) = data.values[p * data.cols + n] - mean[p];
      }
      // This decomposition also handles too few or dependent rows: one observed cell with loadings
      // (1, 1) and a centred value of 2 gives z = (1, 1).
      z = design.completeOrthogonalDecomposition().solve(known);
    }
    for (std::size_t q = 0; q < latent; ++q) {
      result.latent[q * data.cols + n] = z(static_cast<Eigen::Index>(q));
    }
    for (std::size_t p = 0; p < data.rows; ++p) {
      double& cell = result.filled[p * data.cols + n];
      if (!std::isnan(cell)) continue;
      double value = mean[p];
      for (std::size_t q = 0; q < latent; ++q) {
        value += loadings.values[p * latent + q] * z(static_cast<Eigen::Index>(q));
      }
      cell = value;
    }
  }
  return result;
}

}  // namespace corvane::kernels
