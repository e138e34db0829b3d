// Likelihood compensation: the sparse shift of a model's inputs that makes observed targets most
// likely.
//
// Each observed target y_n is taken as Gaussian around the model's prediction f(x_n + delta) with
// standard deviation sigma_n. The shift delta minimises the weighted squared residuals plus an
// elastic-net penalty, by proximal gradient steps: the model is a black box, so its gradient at
// each shifted row is estimated from one batch of predictions at randomly perturbed copies of the
// row (the batch mean plays the intercept of a local linear model), the data term and the L2
// penalty take a gradient step, and the L1 penalty a soft threshold. The learning rate shrinks
// geometrically; the run stops once the relative changes of the shift and of the objective are
// both at most a threshold.
//
// Every gradient estimate of a run uses the same perturbations, which the caller draws once, and
// the caller draws the random start as well, so that the random streams are the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kernels/matrix.hpp"

namespace corvane::kernels {

/// Predictions for the rows of a matrix: one value per row, or a single value that stands for all.
using Regressor = std::function<std::vector<double>(RowMatrix rows)>;

struct CompensationSettings {
  double l2 = 0.1;
  double l1_ratio = 0.5;
  double lr = 0.05;
  double lr_shrinkage = 0.9;
  std::int64_t itr_max = 50;
  double err_th = 1e-4;
};

struct CompensationProblem {
  RowMatrix test;                   // Ntest × M
  std::span<const double> targets;  // Ntest values, or one for every row
  std::span<const double> scales;   // M
  std::span<const double> sigma;    // Ntest
  std::span<const double> start;    // M, the random start of the shift
  RowMatrix perturbations;          // N_grad × M, shared by every gradient estimate
};

/// The state after an iteration that did not stop the run.
struct CompensationStep {
  std::int64_t iteration;  // counted from 1
  double err_obs;
  double err_del;
  double objective;
};

struct Compensation {
  std::vector<double> delta;
  std::vector<double> gradients;  // M × Ntest, row-major
  std::vector<double> objectives;
  std::vector<double> diff_delta;
  std::vector<double> diff_obs;
  std::int64_t iterations = 0;
  double lr_final = 0.0;
};

/// The estimated gradient of `model` at `point`: (1/N) Σ_n H[n, j] (f_n − mean f) / scale_j².
std::vector<double> local_gradient(std::span<const double> point, RowMatrix perturbations,
                                   std::span<const double> scales, const Regressor& model);

/// Runs the optimiser; `on_step` sees each iteration that does not stop the run.
Compensation compensate(const CompensationProblem& problem, const CompensationSettings& settings,
                        const Regressor& model,
                        const std::function<void(const CompensationStep&)>& on_step);

}  // namespace corvane::kernels
