// The searches of the contrastive explanation method over rows of real numbers.
//
// The model is a black box that answers class probabilities, so both searches estimate the
// gradient of a hinge loss on log-probabilities from q random unit directions around the current
// point, all scored in one batch (a forward difference quotient along each direction, averaged and
// scaled by the dimension). They then take accelerated proximal steps: a soft threshold whose small
// entries fall back to the base values, a projection that keeps the iterate feasible, and a
// momentum step with the factor i / (i + 3).
//
// The pertinent positive search moves a point between the base values and the row and keeps the
// smallest one (by the elastic-net measure) that the model still gives the row's class by a margin
// of `kappa`; on the way it remembers the last point of another class. The pertinent negative
// search moves a perturbation that may take each feature only away from its base value and within
// its bounds, and keeps the smallest one that gives another class the lead by `kappa`.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace corvane::kernels::contrastive {

using Row = Eigen::RowVectorXd;
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class Mode { positive, negative, other };

struct Settings {
  std::size_t max_iter = 50;
  std::size_t q = 50;
  double init_const = 100.0;
  double kappa = 1.0;
  double beta = 0.1;
  double lr = 0.01;
  double mu = 0.0;
};

/// What the searches know of one engine: its settings and its rows of base values, bounds and
/// spreads, all in the real coding and as wide as a row.
struct Problem {
  Settings settings;
  Row base;
  Row lower;
  Row upper;
  Row spread;
};

/// Scores coded points, one a row, and answers their class probabilities, one a row.
using Scorer = std::function<Matrix(const Matrix& points)>;
/// `count` rows of `width` normal draws with mean 0 and deviation 10, in the order drawn.
using Draws = std::function<Matrix(std::size_t count, std::size_t width)>;

struct Hooks {
  Scorer score;
  Draws draw;
  /// Called after every iteration, for progress and interruption.
  std::function<void()> step;
};

/// The soft threshold: entries beyond ±beta move beta towards 0, the others take the base value.
Row shrink(const Row& input, const Row& base, double beta);

/// The Euclidean norm plus beta times the largest absolute entry (the 1-norm of a one-row matrix).
double elastic_net(const Row& x, double beta);

/// Keeps `delta` feasible for the row `x`: in `positive` mode between the base value and the row,
/// in `negative` mode a step away from the base value that keeps the row within its bounds.
void project(const Row& x, Row& delta, const Problem& problem, Mode mode);

/// The index of a row's largest entry, the first on ties; a NaN counts as largest.
std::size_t arg_max(std::span<const double> values);
double max_of(std::span<const double> values);

/// The loss of each point, given its probabilities: `init_const` × max(margin, −kappa) plus the
/// squared distance to the reference. `target` outside the columns is an `out_of_range`.
Eigen::VectorXd losses(const Matrix& points, const Matrix& probabilities, Mode mode,
                       std::size_t target, double constant, const Row& reference, double kappa);

/// The zeroth-order gradient estimate of the loss at `x`, from one batch of q + 1 points.
Row gradient(const Problem& problem, const Row& x, Mode mode, std::size_t target, double constant,
             double mu, std::size_t width, const Row& original, const Hooks& hooks);

struct Importance {
  Eigen::VectorXd values;
  /// Dense ranks of the importances, largest first; absent when they add up to 0.
  std::optional<std::vector<double>> rank;
};

/// |x − reference| in units of the spread, 0 where the spread is 0.
Importance importance(const Row& x, const Row& reference, const Row& spread);

struct PositiveResult {
  Row best;
  std::optional<Row> other;
  std::size_t other_class = 0;
  double other_probability = 0.0;
};

struct NegativeResult {
  std::optional<Row> best;
  std::size_t best_class = 0;
  double best_probability = 0.0;
};

PositiveResult positive_search(const Problem& problem, const Row& row, std::size_t target,
                               const Hooks& hooks);
NegativeResult negative_search(const Problem& problem, const Row& row, std::size_t target,
                               const Hooks& hooks);

}  // namespace corvane::kernels::contrastive
