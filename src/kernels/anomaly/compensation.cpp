/*
 * Finds a sparse shift of the test rows by proximal gradient descent on a model that can only be
 * asked for predictions. In each iteration `compensate` predicts at the shifted rows, has
 * `local_gradient` estimate one gradient per row, takes a gradient step, applies the soft
 * threshold and predicts again to score the new shift. The histories grow by one entry per
 * iteration, and the gradients are overwritten. One iteration calls the model once per test row
 * and twice more, which dominates the cost when predictions are slow.
 */
#include "kernels/anomaly/compensation.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace corvane::kernels {
namespace {

/// The model's answer for `count` rows, one value each; a single value stands for every row.
std::vector<double> predictions(const Regressor& model, RowMatrix rows) {
  std::vector<double> answer = model(rows);
  // The exact count is tested first, so a one-row matrix takes the direct path. Any other size is
  // refused, because the callers index the answer by row without a check.
  if (answer.size() == rows.rows) return answer;
  if (answer.size() == 1) return std::vector<double>(rows.rows, answer[0]);
  throw std::invalid_argument("the model answered " + std::to_string(answer.size()) +
                              " predictions for " + std::to_string(rows.rows) + " rows");
}

/// `test` with `delta` added to every row.
std::vector<double> shifted(RowMatrix test, const std::vector<double>& delta) {
  std::vector<double> result(test.values.begin(), test.values.end());
  for (std::size_t n = 0; n < test.rows; ++n) {
    for (std::size_t j = 0; j < test.cols; ++j) result[n * test.cols + j] += delta[j];
  }
  return result;
}

double target(std::span<const double> targets, std::size_t n) {
  return targets.size() == 1 ? targets[0] : targets[n];
}

/// Soft threshold: sign(phi) · max(|phi| − mu, 0), entry by entry.
void soft_threshold(std::vector<double>& phi, double mu) {
  for (double& value : phi) {
    if (std::abs(value) <= mu) {
      value = 0.0;
    } else if (value < -mu) {
      value += mu;
    } else if (value > mu) {
      value -= mu;
    }
  }
}

double sum_of_squares(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double value : values) sum += value * value;
  return sum;
}

}  // namespace

// For f(x) = 2 + x at 0, perturbations 2 and -2 with scale 2 give predictions 4 and 0 and mean 2.
// The centred values 2 and -2 sum to (4 + 4) / 4 = 2, and halving gives the slope 1. There must be
// at least one perturbation and no zero scale, as both are divisors.
std::vector<double> local_gradient(std::span<const double> point, RowMatrix perturbations,
                                   std::span<const double> scales, const Regressor& model) {
  const std::size_t count = perturbations.rows;
  const std::size_t width = perturbations.cols;
  std::vector<double> rows(perturbations.values.begin(), perturbations.values.end());
  for (std::size_t n = 0; n < count; ++n) {
    for (std::size_t j = 0; j < width; ++j) rows[n * width + j] += point[j];
  }
  std::vector<double> values = predictions(model, {rows, count, width});
  double mean = 0.0;
  for (const double value : values) mean += value;
  mean /= static_cast<double>(count);
  std::vector<double> gradient(width, 0.0);
  for (std::size_t n = 0; n < count; ++n) {
    const double centred = values[n] - mean;
    const auto offset = perturbations.row(n);
    for (std::size_t j = 0; j < width; ++j) {
      gradient[j] += offset[j] * centred / (scales[j] * scales[j]);
    }
  }
  for (double& value : gradient) value /= static_cast<double>(count);
  return gradient;
}

Compensation compensate(const CompensationProblem& problem, const CompensationSettings& settings,
                        const Regressor& model,
                        const std::function<void(const CompensationStep&)>& on_step) {
  const RowMatrix& test = problem.test;
  const std::size_t rows = test.rows;
  const std::size_t width = test.cols;
  // The sizes are checked once here; the loops below and the helpers index without further checks.
  if (problem.start.size() != width || problem.scales.size() != width ||
      problem.perturbations.cols != width) {
    throw std::invalid_argument(
        "the shift, the scales and the perturbations need one value per "
        "feature");
  }
  if (problem.sigma.size() != rows ||
      (problem.targets.size() != rows && problem.targets.size() != 1)) {
    throw std::invalid_argument("the targets and their deviations need one value per row");
  }
  std::vector<double> lam(rows);
  // The weight is the inverse variance: a deviation of 2 weighs a row by 0.25. The deviations must
  // not be zero.
  for (std::size_t n = 0; n < rows; ++n) lam[n] = 1.0 / (problem.sigma[n] * problem.sigma[n]);

  Compensation run;
  const std::vector<double> start(problem.start.begin(), problem.start.end());
  // A reference into the result, so each update of the shift is already in what is returned, even
  // when `itr_max` is 0 and the start is the answer.
  std::vector<double>& delta = run.delta;
  delta = start;
  // The infinite old values make both relative changes infinite in the first iteration, so a
  // finite threshold cannot stop the run there.
  std::vector<double> delta_old(width, std::numeric_limits<double>::infinity());
  double objective_old = -std::numeric_limits<double>::infinity();
  run.gradients.assign(width * rows, 0.0);
  std::vector<double> phi(width, 0.0);
  double lr = settings.lr;
  const double log_constant = 0.5 * std::log(2.0 * std::numbers::pi);
  const auto size = static_cast<double>(rows);

  for (std::int64_t itr = 0; itr < settings.itr_max; ++itr) {
    run.iterations = itr + 1;
    const std::vector<double> moved = shifted(test, delta);
    const std::vector<double> fitted = predictions(model, {moved, rows, width});
    for (std::size_t n = 0; n < rows; ++n) {
      const std::vector<double> gradient = local_gradient(
          std::span(moved).subspan(n * width, width), problem.perturbations, problem.scales, model);
      // Stored by feature, then row, the transpose of the order in which the estimates arrive.
      // After the run they belong to the shift before the last step, not to the final one.
      for (std::size_t j = 0; j < width; ++j) run.gradients[j * rows + n] = gradient[j];
    }
    for (std::size_t j = 0; j < width; ++j) {
      double product = 0.0;
      for (std::size_t n = 0; n < rows; ++n) {
        product +=
            run.gradients[j * rows + n] * (lam[n] * (target(problem.targets, n) - fitted[n]));
      }
      const double d_psi = product / (-1.0 * size);
      // The L2 penalty shrinks the old shift: with lr = 0.05 and l2 = 0.1 the factor is 0.995. The
      // whole of `phi` is computed from the old `delta` before it is replaced below.
      phi[j] = delta[j] * (1.0 - lr * settings.l2) - lr * d_psi;
    }
    soft_threshold(phi, (lr * settings.l2) * settings.l1_ratio);
    delta = phi;

    // The shifted copy is a temporary that lives until the end of this statement, so it outlasts
    // the model call.
    const std::vector<double> after = predictions(model, {shifted(test, delta), rows, width});
    double data_term = 0.0;
    for (std::size_t n = 0; n < rows; ++n) {
      const double residual = target(problem.targets, n) - after[n];
      data_term += lam[n] * (residual * residual);
    }
    data_term /= 2.0 * size;
    double absolute = 0.0;
    for (const double value : delta) absolute += std::abs(value);
    const double objective = data_term + 0.5 * settings.l2 * sum_of_squares(delta) +
                             settings.l2 * settings.l1_ratio * absolute - log_constant;
    run.objectives.push_back(objective);

    std::vector<double> moved_total(width);
    std::vector<double> change(width);
    for (std::size_t j = 0; j < width; ++j) {
      moved_total[j] = delta[j] + start[j];
      change[j] = moved_total[j] - delta_old[j];
    }
    const double err_del = std::sqrt(sum_of_squares(change) / sum_of_squares(moved_total));
    const double err_obs = std::abs(objective - objective_old) / std::abs(objective);
    run.diff_delta.push_back(err_del);
    run.diff_obs.push_back(err_obs);
    // The histories are already written, so a stopping iteration is counted and recorded but not
    // reported to `on_step`. Stopping here also skips the shrinking below: `lr_final` is then the
    // rate of the last step, whereas a run that uses up `itr_max` ends with the rate shrunk once
    // more, such as 0.05 to 0.045 after one iteration.
    if (err_del <= settings.err_th && err_obs <= settings.err_th) break;

    delta_old = delta;
    objective_old = objective;
    lr *= settings.lr_shrinkage;
    on_step({itr + 1, err_obs, err_del, objective});
  }
  run.lr_final = lr;
  return run;
}

}  // namespace corvane::kernels
