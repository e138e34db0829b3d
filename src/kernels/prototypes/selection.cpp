#include "kernels/prototypes/selection.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::kernels {
namespace {

/// A gradient at most this large (the largest mu being 1) is rounding, not an improvement.
constexpr double kRounding = 1e-12;
/// A pivot of the chosen kernel at most this large (its diagonal being 1) is a singular kernel.
constexpr double kPivot = 1e-14;
constexpr std::size_t kRoundsPerWeight = 16;
constexpr std::size_t kPollEvery = 4096;

void require_finite(RowMatrix matrix, const char* what) {
  for (const double value : matrix.values) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument(std::string(what) + " must hold finite numbers only, not " +
                                  (std::isnan(value) ? "NaN" : "infinity"));
    }
  }
}

/// The column scales: 1 / standard deviation for each column that varies, 0 for the others.
struct Scaling {
  std::vector<double> inverse;
  double gamma = 0.0;  // 1 / (2 · width²), 0 when no column varies
};

Scaling scaling_of(RowMatrix candidates) {
  const auto count = static_cast<double>(candidates.rows);
  std::vector<double> mean(candidates.cols, 0.0);
  for (std::size_t i = 0; i < candidates.rows; ++i) {
    const auto row = candidates.row(i);
    for (std::size_t j = 0; j < candidates.cols; ++j) mean[j] += row[j];
  }
  for (double& value : mean) value /= count;
  std::vector<double> variance(candidates.cols, 0.0);
  for (std::size_t i = 0; i < candidates.rows; ++i) {
    const auto row = candidates.row(i);
    for (std::size_t j = 0; j < candidates.cols; ++j) {
      const double gap = row[j] - mean[j];
      variance[j] += gap * gap;
    }
  }
  Scaling scaling;
  scaling.inverse.resize(candidates.cols);
  std::size_t used = 0;
  for (std::size_t j = 0; j < candidates.cols; ++j) {
    const double deviation = std::sqrt(variance[j] / count);
    scaling.inverse[j] = deviation > 0.0 ? 1.0 / deviation : 0.0;
    used += deviation > 0.0 ? 1 : 0;
  }
  scaling.gamma = used > 0 ? 0.5 / static_cast<double>(used) : 0.0;
  return scaling;
}

double scaled_distance(std::span<const double> a, std::span<const double> b,
                       const std::vector<double>& inverse) {
  double sum = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const double gap = (a[j] - b[j]) * inverse[j];
    sum += gap * gap;
  }
  return sum;
}

/// log mu_i for every candidate, each a log-sum-exp over the rows so that nothing underflows.
std::vector<double> log_mean_similarity(RowMatrix rows, RowMatrix candidates,
                                        const Scaling& scaling, Poll poll) {
  std::vector<double> result(candidates.rows);
  std::vector<double> exponents(rows.rows);
  const double log_count = std::log(static_cast<double>(rows.rows));
  for (std::size_t i = 0; i < candidates.rows; ++i) {
    if (i % kPollEvery == 0) poll();
    const auto candidate = candidates.row(i);
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < rows.rows; ++r) {
      exponents[r] = -scaling.gamma * scaled_distance(candidate, rows.row(r), scaling.inverse);
      largest = std::max(largest, exponents[r]);
    }
    double sum = 0.0;
    for (const double exponent : exponents) sum += std::exp(exponent - largest);
    result[i] = largest + std::log(sum) - log_count;
  }
  return result;
}

/// The weights z that make the gradient zero on the free set, K_FF z_F = mu_F, by a Cholesky
/// factorisation; zero outside it. False when K_FF is not positive definite beyond rounding.
bool stationary_point(const std::vector<std::vector<double>>& kernel, const std::vector<double>& mu,
                      const std::vector<bool>& free, std::vector<double>& z) {
  std::vector<std::size_t> index;
  for (std::size_t a = 0; a < free.size(); ++a) {
    if (free[a]) index.push_back(a);
  }
  const auto size = static_cast<Eigen::Index>(index.size());
  Eigen::MatrixXd block(size, size);
  Eigen::VectorXd target(size);
  for (Eigen::Index i = 0; i < size; ++i) {
    const std::size_t a = index[static_cast<std::size_t>(i)];
    target(i) = mu[a];
    for (Eigen::Index j = 0; j < size; ++j)
      block(i, j) = kernel[a][index[static_cast<std::size_t>(j)]];
  }
  const Eigen::LLT<Eigen::MatrixXd> factor(block);
  if (factor.info() != Eigen::Success ||
      (size > 0 && !(factor.matrixLLT().diagonal().array().square().minCoeff() > kPivot))) {
    return false;
  }
  const Eigen::VectorXd solution = factor.solve(target);
  std::fill(z.begin(), z.end(), 0.0);
  for (Eigen::Index i = 0; i < size; ++i) z[index[static_cast<std::size_t>(i)]] = solution(i);
  return true;
}

/// Moves the free weights towards `target` as far as all of them stay non-negative. False when a
/// weight reaches 0 on the way: it leaves the free set, with every other one that reached 0.
bool step_towards(const std::vector<double>& target, std::vector<double>& weights,
                  std::vector<bool>& free) {
  double step = 1.0;
  std::size_t blocking = weights.size();
  for (std::size_t a = 0; a < weights.size(); ++a) {
    if (!free[a] || target[a] > 0.0) continue;
    const double ratio = weights[a] / (weights[a] - target[a]);
    if (ratio < step) {
      step = ratio;
      blocking = a;
    }
  }
  for (std::size_t a = 0; a < weights.size(); ++a) {
    if (free[a]) weights[a] += step * (target[a] - weights[a]);
  }
  if (blocking == weights.size()) return true;
  weights[blocking] = 0.0;
  for (std::size_t a = 0; a < weights.size(); ++a) {
    if (free[a] && weights[a] <= 0.0) {
      weights[a] = 0.0;
      free[a] = false;
    }
  }
  return false;
}

/// The weight held at 0 whose gradient is largest and positive beyond rounding; `size` when none.
std::size_t entering_weight(const std::vector<std::vector<double>>& kernel,
                            const std::vector<double>& mu, const std::vector<double>& weights,
                            const std::vector<bool>& free) {
  std::size_t entering = weights.size();
  double largest = kRounding;
  for (std::size_t a = 0; a < weights.size(); ++a) {
    if (free[a]) continue;
    double gradient = mu[a];
    for (std::size_t b = 0; b < weights.size(); ++b) gradient -= kernel[a][b] * weights[b];
    if (gradient > largest) {
      largest = gradient;
      entering = a;
    }
  }
  return entering;
}

/// The non-negative weights that maximise w·mu − w·K·w / 2 on the chosen set: the exact optimum
/// of this small quadratic programme, by an active-set method that starts from the optimum of the
/// earlier set (`weights`, whose newest entry is 0). The free set holds the positive weights. Each
/// round solves for the point where the gradient vanishes on the free set and moves towards it as
/// far as every weight stays non-negative, dropping the weight that reaches 0 first; once the
/// point itself is reached, the weight of largest positive gradient is freed. At the end the
/// gradient is zero where a weight is positive and at most rounding where it is zero.
void refit(const std::vector<std::vector<double>>& kernel, const std::vector<double>& mu,
           std::vector<double>& weights) {
  const std::size_t count = weights.size();
  std::vector<bool> free(count);
  for (std::size_t a = 0; a < count; ++a) free[a] = weights[a] > 0.0;
  std::vector<double> target(count);
  std::size_t entering = count;  // the weight freed last, none yet
  // An exact solve ends after a few rounds a weight; the bound only stops rounding errors from
  // making rounds undo one another for ever.
  const std::size_t rounds = kRoundsPerWeight * (count + 1);
  for (std::size_t round = 0; round < rounds; ++round) {
    const bool solved = stationary_point(kernel, mu, free, target);
    // A freed weight that cannot rise above 0 beyond rounding: the weights are optimal already.
    if (!solved || (entering < count && target[entering] <= 0.0)) return;
    entering = count;
    if (!step_towards(target, weights, free)) continue;
    entering = entering_weight(kernel, mu, weights, free);
    if (entering == count) return;
    free[entering] = true;
  }
}

double objective_of(const std::vector<std::vector<double>>& kernel, const std::vector<double>& mu,
                    const std::vector<double>& weights) {
  double linear = 0.0;
  double quadratic = 0.0;
  for (std::size_t a = 0; a < weights.size(); ++a) {
    linear += weights[a] * mu[a];
    for (std::size_t b = 0; b < weights.size(); ++b) {
      quadratic += weights[a] * kernel[a][b] * weights[b];
    }
  }
  return linear - 0.5 * quadratic;
}

/// The unchosen candidate with the largest gradient, the first on a tie; `size` when none is left.
std::size_t next_choice(const std::vector<double>& gradient, const std::vector<bool>& chosen) {
  std::size_t best = gradient.size();
  for (std::size_t i = 0; i < gradient.size(); ++i) {
    if (!chosen[i] && (best == gradient.size() || gradient[i] > gradient[best])) best = i;
  }
  return best;
}

/// The kernel values of every candidate with candidate `prototype`.
std::vector<double> kernel_column(RowMatrix candidates, std::size_t prototype,
                                  const Scaling& scaling) {
  std::vector<double> column(candidates.rows);
  const auto chosen = candidates.row(prototype);
  for (std::size_t i = 0; i < candidates.rows; ++i) {
    column[i] =
        std::exp(-scaling.gamma * scaled_distance(candidates.row(i), chosen, scaling.inverse));
  }
  return column;
}

}  // namespace

Selection select_prototypes(RowMatrix rows, RowMatrix candidates, std::size_t count, Poll poll) {
  if (candidates.rows == 0) throw std::invalid_argument("there are no candidates to choose from");
  if (rows.rows == 0) throw std::invalid_argument("there are no rows to find prototypes for");
  if (rows.cols != candidates.cols) {
    throw std::invalid_argument("the rows and the candidates must have the same columns");
  }
  require_finite(rows, "the rows");
  require_finite(candidates, "the candidates");

  const Scaling scaling = scaling_of(candidates);
  std::vector<double> mu = log_mean_similarity(rows, candidates, scaling, poll);
  const double log_scale = *std::max_element(mu.begin(), mu.end());
  for (double& value : mu) value = std::exp(value - log_scale);
  const double objective_scale = std::exp(2.0 * log_scale);

  Selection selection;
  std::vector<double> gradient = mu;
  std::vector<bool> chosen(candidates.rows, false);
  std::vector<std::vector<double>> columns;  // kernel column of each chosen candidate
  std::vector<std::vector<double>> kernel;   // kernel among the chosen ones
  std::vector<double> chosen_mu;
  const std::size_t steps = std::min(count, candidates.rows);
  for (std::size_t step = 0; step < steps; ++step) {
    poll();
    const std::size_t best = next_choice(gradient, chosen);
    if (best == candidates.rows || (step > 0 && gradient[best] <= kRounding)) break;
    chosen[best] = true;

    std::vector<double> column = kernel_column(candidates, best, scaling);
    for (std::size_t a = 0; a < kernel.size(); ++a) {
      kernel[a].push_back(column[selection.positions[a]]);
    }
    selection.positions.push_back(best);
    std::vector<double> row;
    row.reserve(selection.positions.size());
    for (const std::size_t position : selection.positions) row.push_back(column[position]);
    kernel.push_back(std::move(row));
    columns.push_back(std::move(column));
    chosen_mu.push_back(mu[best]);
    selection.weights.push_back(0.0);

    refit(kernel, chosen_mu, selection.weights);
    gradient = mu;
    for (std::size_t a = 0; a < columns.size(); ++a) {
      const double weight = selection.weights[a];
      for (std::size_t i = 0; i < candidates.rows; ++i) gradient[i] -= weight * columns[a][i];
    }
    selection.objectives.push_back(objective_of(kernel, chosen_mu, selection.weights) *
                                   objective_scale);
  }

  double total = 0.0;
  for (const double weight : selection.weights) total += weight;
  for (double& weight : selection.weights) {
    weight = total > 0.0 ? weight / total : 1.0 / static_cast<double>(selection.weights.size());
  }
  return selection;
}

}  // namespace corvane::kernels
