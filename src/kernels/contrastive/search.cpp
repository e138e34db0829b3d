#include "kernels/contrastive/search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace corvane::kernels::contrastive {
namespace {

constexpr double kFloor = 1e-10;

std::span<const double> row_of(const Matrix& matrix, Eigen::Index row) {
  return {matrix.data() + row * matrix.cols(), static_cast<std::size_t>(matrix.cols())};
}

void require_class(std::size_t target, Eigen::Index classes) {
  if (static_cast<Eigen::Index>(target) >= classes) {
    throw std::out_of_range("index " + std::to_string(target) +
                            " is out of bounds for axis 1 with size " + std::to_string(classes));
  }
}

/// ln(p_target) − ln(p_other), where p_other is the largest probability of another class.
double target_margin(std::span<const double> probabilities, std::size_t target) {
  double other = 0.0;
  bool other_nan = false;
  for (std::size_t k = 0; k < probabilities.size(); ++k) {
    if (k == target) continue;
    if (std::isnan(probabilities[k])) other_nan = true;
    other = std::max(other, probabilities[k]);
  }
  if (other_nan) other = std::nan("");
  return std::log(probabilities[target] + kFloor) - std::log(other + kFloor);
}

Matrix one_row(const Row& row) { return Matrix(row); }

Matrix score_one(const Row& point, const Hooks& hooks, std::size_t target) {
  Matrix probabilities = hooks.score(one_row(point));
  require_class(target, probabilities.cols());
  return probabilities;
}

}  // namespace

Row shrink(const Row& input, const Row& base, double beta) {
  if (base.size() != input.size()) {
    throw std::out_of_range("the base values and the point differ in length");
  }
  Row result = input;
  for (Eigen::Index i = 0; i < input.size(); ++i) {
    const double v = input[i];
    if (v > beta) {
      result[i] = v - beta;
    } else if (v < -beta) {
      result[i] = v + beta;
    } else if (v >= -beta && v <= beta) {
      result[i] = base[i];
    }
  }
  return result;
}

double elastic_net(const Row& x, double beta) {
  double largest = 0.0;
  for (const double v : x) largest = std::max(largest, std::abs(v));
  return x.norm() + beta * largest;
}

namespace {

/// Into [low, high]; a NaN stays.
double clipped(double value, double low, double high) {
  if (value > high) value = high;
  if (value < low) value = low;
  return value;
}

}  // namespace

void project(const Row& x, Row& delta, const Problem& problem, Mode mode) {
  const Row& base = problem.base;
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    // A NaN row value belongs to neither side and is left alone, as are other modes.
    const bool at_or_below = x[i] <= base[i];
    const bool above = x[i] > base[i];
    if (!at_or_below && !above) continue;
    if (mode == Mode::positive) {
      // Between the row value and the base value, both included.
      delta[i] = at_or_below ? clipped(delta[i], x[i], base[i]) : clipped(delta[i], base[i], x[i]);
    } else if (mode == Mode::negative) {
      // Only away from the base value. The bound wins over the direction when the row lies
      // beyond it, so that the row is brought back to the bound.
      delta[i] = at_or_below ? std::max(std::min(delta[i], 0.0), problem.lower[i] - x[i])
                             : std::min(std::max(delta[i], 0.0), problem.upper[i] - x[i]);
    }
  }
}

std::size_t arg_max(std::span<const double> values) {
  std::size_t best = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (std::isnan(values[k])) return k;
    if (values[k] > values[best]) best = k;
  }
  return best;
}

double max_of(std::span<const double> values) {
  if (values.empty()) throw std::invalid_argument("a row of probabilities is empty");
  return values[arg_max(values)];
}

Eigen::VectorXd losses(const Matrix& points, const Matrix& probabilities, Mode mode,
                       std::size_t target, double constant, const Row& reference, double kappa) {
  require_class(target, probabilities.cols());
  Eigen::VectorXd result(points.rows());
  for (Eigen::Index r = 0; r < points.rows(); ++r) {
    const double margin = target_margin(row_of(probabilities, r), target);
    const double hinge = mode == Mode::positive ? -margin : margin;
    const double distance = (points.row(r) - reference).squaredNorm();
    result[r] = constant * std::max(hinge, -kappa) + distance;
  }
  return result;
}

Row gradient(const Problem& problem, const Row& x, Mode mode, std::size_t target, double constant,
             double mu, std::size_t width, const Row& original, const Hooks& hooks) {
  const std::size_t q = problem.settings.q;
  Matrix directions = hooks.draw(q, width);
  if (directions.cols() != x.size()) {
    throw std::invalid_argument("the directions are not as wide as the point");
  }
  Matrix points(q + 1, x.size());
  points.row(0) = x;
  for (std::size_t j = 0; j < q; ++j) {
    const auto row = static_cast<Eigen::Index>(j);
    directions.row(row) /= directions.row(row).norm();
    points.row(row + 1) = x + mu * directions.row(row);
  }
  const Matrix probabilities = hooks.score(points);
  const Row& reference = mode == Mode::positive ? problem.base : original;
  const double kappa = problem.settings.kappa;
  const auto count = static_cast<Eigen::Index>(q);
  const Eigen::VectorXd probe_losses =
      losses(points.bottomRows(count), probabilities.bottomRows(count), mode, target, constant,
             reference, kappa);
  const double centre = losses(points.topRows(1), probabilities.topRows(1), mode, target, constant,
                               reference, kappa)[0];
  Row sum = Row::Zero(x.size());
  for (Eigen::Index j = 0; j < count; ++j) {
    sum += ((probe_losses[j] - centre) * directions.row(j)) / mu;
  }
  return static_cast<double>(width) * sum / static_cast<double>(q);
}

Importance importance(const Row& x, const Row& reference, const Row& spread) {
  Importance result;
  result.values.resize(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    const double moved = std::abs(x[i] - reference[i]);
    result.values[i] = spread[i] != 0.0 ? moved / spread[i] : 0.0;
  }
  const double total = result.values.sum();
  // An infinite change makes every share NaN or 0: no order, as with a NaN change. A NaN would
  // not order the ranks' map either.
  const bool unordered =
      std::ranges::any_of(result.values, [total](double v) { return std::isnan(v / total); });
  if (total != 0.0 && unordered) {
    result.rank = std::vector<double>(result.values.size(), std::nan(""));
  } else if (total != 0.0) {
    // Dense ranks of the negated shares: equal shares share a rank, ranks run on without gaps.
    std::map<double, double> ranks;
    for (const double v : result.values) ranks.emplace(-(v / total), 0.0);
    double next = 1.0;
    for (auto& [share, rank] : ranks) rank = next++;
    std::vector<double> rank;
    for (const double v : result.values) rank.push_back(ranks.at(-(v / total)));
    result.rank = std::move(rank);
  }
  return result;
}

namespace {

/// The iterate of an accelerated proximal search, in the coordinates of the search's mode: the
/// point itself for the pertinent positive, the perturbation of the row for the negative.
struct Iterate {
  Row delta;
  Row previous;
  Row y;
};

/// One accelerated proximal step from the momentum point `y`: the gradient step, the soft
/// threshold and the projection give the new `delta`, and the momentum step gives the next `y`.
/// The pertinent positive takes its gradient at `y` and shrinks its distance from the base
/// values; the negative takes it at the perturbed row and shrinks the perturbation itself.
void advance(Iterate& it, const Problem& problem, const Row& row, Mode mode, std::size_t i,
             std::size_t target, const Hooks& hooks) {
  const Settings& s = problem.settings;
  const auto width = static_cast<std::size_t>(row.size());
  const double iteration = static_cast<double>(i);
  const double step = s.lr * std::sqrt(1.0 - iteration / static_cast<double>(s.max_iter));
  const bool positive = mode == Mode::positive;
  const Row grad = gradient(problem, positive ? it.y : Row(it.y + row), mode, target, s.init_const,
                            s.mu, width, row, hooks);
  Row moved = it.y - step * grad;
  if (positive) moved -= problem.base;
  it.delta = shrink(moved, problem.base, s.beta);
  project(row, it.delta, problem, mode);
  it.y = it.delta + (iteration / (iteration + 3.0)) * (it.delta - it.previous);
  project(row, it.y, problem, mode);
}

Iterate start_of(const Problem& problem) {
  return {.delta = problem.base, .previous = problem.base, .y = problem.base};
}

}  // namespace

PositiveResult positive_search(const Problem& problem, const Row& row, std::size_t target,
                               const Hooks& hooks) {
  const Settings& s = problem.settings;
  Iterate it = start_of(problem);
  PositiveResult result{.best = row, .other = std::nullopt};
  double best_norm = elastic_net(row, s.beta);
  for (std::size_t i = 0; i < s.max_iter; ++i) {
    advance(it, problem, row, Mode::positive, i, target, hooks);
    const Matrix probabilities = score_one(it.delta, hooks, target);
    const std::span<const double> scored = row_of(probabilities, 0);
    const std::size_t scored_class = arg_max(scored);
    if (scored_class != target) {
      result.other = it.delta;
      result.other_class = scored_class;
      result.other_probability = max_of(scored);
    }
    if (target_margin(scored, target) >= s.kappa) {
      const double norm = elastic_net(it.delta, s.beta);
      if (norm < best_norm) {
        result.best = it.delta;
        best_norm = norm;
      }
    }
    it.previous = it.delta;
    if (hooks.step) hooks.step();
  }
  return result;
}

NegativeResult negative_search(const Problem& problem, const Row& row, std::size_t target,
                               const Hooks& hooks) {
  const Settings& s = problem.settings;
  Iterate it = start_of(problem);
  NegativeResult result;
  double best_norm = elastic_net(row, s.beta);
  for (std::size_t i = 0; i < s.max_iter; ++i) {
    advance(it, problem, row, Mode::negative, i, target, hooks);
    const Matrix probabilities = score_one(row + it.delta, hooks, target);
    const std::span<const double> scored = row_of(probabilities, 0);
    if (-target_margin(scored, target) >= s.kappa) {
      const double norm = elastic_net(it.delta, s.beta);
      if (norm < best_norm) {
        result.best = Row(it.delta + row);
        best_norm = norm;
        result.best_class = arg_max(scored);
        result.best_probability = max_of(scored);
      }
    }
    it.previous = it.delta;
    if (hooks.step) hooks.step();
  }
  return result;
}

}  // namespace corvane::kernels::contrastive
