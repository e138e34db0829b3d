#include "kernels/prototypes/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::kernels {
namespace {

/// A gradient at most this large (the largest mu being 1) is rounding, not an improvement.
constexpr double kRounding = 1e-12;
constexpr int kMaxSweeps = 10000;
constexpr std::size_t kPollEvery = 4096;

void require_finite(RowMatrix matrix, const char* what) {
  for (const double value : matrix.values) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument(std::string(what) + " must hold finite numbers only, not NaN");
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

/// Non-negative weights that maximise w·mu − w·K·w / 2 on the chosen set, from a warm start.
/// K has ones on its diagonal, so each coordinate has a closed-form update.
void refit(const std::vector<std::vector<double>>& kernel, const std::vector<double>& mu,
           std::vector<double>& weights) {
  const std::size_t count = weights.size();
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double change = 0.0;
    for (std::size_t a = 0; a < count; ++a) {
      double residual = mu[a];
      for (std::size_t b = 0; b < count; ++b) {
        if (b != a) residual -= kernel[a][b] * weights[b];
      }
      const double updated = std::max(0.0, residual);
      change = std::max(change, std::abs(updated - weights[a]));
      weights[a] = updated;
    }
    if (change <= 1e-15) return;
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
    selection.weights.push_back(std::max(0.0, gradient[best]));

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
