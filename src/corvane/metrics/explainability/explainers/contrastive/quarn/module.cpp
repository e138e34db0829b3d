// The contrastive engine: pertinent positive and pertinent negative of one transaction.
//
// Every category is coded as a real number from its training frequency, so that both searches
// move rows of reals (the search kernel); points are decoded to the nearest categories whenever
// the model adapter scores them. The engine draws its random directions from its own NumPy
// generator, seeded at construction, one block of q × d draws for each gradient estimate; a
// fresh engine therefore repeats its explanations, and a second search on the same engine
// continues the stream of the first.

#include <algorithm>
#include <cmath>

#include "corvane/metrics/explainability/explainers/contrastive/quarn/quarn.hpp"
#include "support/contrastive/values.hpp"
#include "support/numeric/arrays.hpp"
#include "support/numeric/counts.hpp"

namespace corvane::quarn {
namespace {

constexpr std::int64_t kRandomSeed = 5;

std::size_t target_of(Any target_label) {
  return static_cast<std::size_t>(to_integer(target_label));
}

// ---- construction -----------------------------------------------------------------------------

void init(Self self, Any model, Any base_value, Any categorical_counts, Any sd, Any lb, Any ub,
          Any data_size, Any max_iter, Any init_const, Any kappa, Any beta, Any q, Any lr,
          Kwargs kwargs) {
  // The real settings are read on entry, before any other argument is looked at.
  const double confidence = number_of(kappa, "kappa");
  const double sparsity = number_of(beta, "beta");
  const double step = number_of(lr, "lr");
  self.attr("model") = model;
  self.attr("base_value") = base_value;
  self.attr("original_base_value") = base_value;
  const nb::object categorical_columns = builtin("list")(categorical_counts.attr("keys")());
  self.attr("categorical_columns") = categorical_columns;
  self.attr("numeric_columns") = compute_numeric_columns(base_value, categorical_columns);
  self.attr("categorical_variables_counts") = categorical_counts;
  self.attr("sd") = sd;
  self.attr("UB") = ub;
  self.attr("LB") = lb;
  self.attr("data_size") = data_size;
  // Read as a count before it divides, so that a row width of no use is refused by its name.
  const std::size_t width = size_at_least(data_size, "data_size", 1);
  self.attr("mu") = nb::float_(1.0 / static_cast<double>(width));
  self.attr("max_iter") = max_iter;
  self.attr("q") = q;
  self.attr("init_const") = init_const;
  self.attr("kappa") = confidence;
  self.attr("beta") = sparsity;
  self.attr("lr") = step;
  // Counts are refused here, before any model call, rather than turned into other counts.
  settings_of(self);
  const nb::dict lookup = categorical_to_real(categorical_columns, categorical_counts);
  self.attr("cat_var_lookup") = lookup;
  self.attr("sd") = compute_sd_counts(sd, categorical_columns, categorical_counts, lookup);
  // Coded base values, laid out as one row of `data_size` values, repeated from the start
  // when fewer are given.
  const Coding coding = coding_of(self);
  const std::vector<nb::object> coded = coded_values(coding, contrastive::row_values(base_value));
  const nb::object flat = float_array(row_from(coded), {coded.size()});
  self.attr("base_value") =
      imported("numpy", "resize")(flat, nb::make_tuple(1, coding.width)).attr("astype")("float64");
  self.attr("debug") =
      kwargs.contains("debug") ? nb::object(kwargs["debug"]) : nb::object(nb::bool_(true));
  self.attr("random_state") = imported("numpy.random", "RandomState")(kRandomSeed);
}

// ---- public operations --------------------------------------------------------------------

nb::object convert_to_numeric(Self self, Any test) {
  const Coding coding = coding_of(self);
  const std::vector<nb::object> coded = coded_values(coding, contrastive::row_values(test));
  // An object array takes the codes in place, as every use of the engine hands it one; any other
  // element type would truncate or refuse them, so its values stay as they are.
  if (is_instance(test, imported("numpy", "ndarray")) &&
      equals(test.attr("dtype"), imported("numpy", "dtype")("object"))) {
    const nb::object flat = test.attr("reshape")(-1);
    for (const Categorical& feature : coding.categorical) {
      flat[nb::int_(feature.position)] = coded[feature.position];
    }
  }
  return float_array(row_from(coded), {coded.size()});
}

nb::list convert_from_numeric(Self self, Any test) {
  const Coding coding = coding_of(self);
  const ArrayView<double> view(test);
  return as_list(decoded(coding, view.values()));
}

nb::object predict_points(Self self, Any data) {
  const Coding coding = coding_of(self);
  std::vector<std::vector<nb::object>> rows;
  for (const Any point : data) {
    const ArrayView<double> view(point);
    rows.push_back(decoded(coding, view.values()));
  }
  const std::size_t width = rows.empty() ? coding.width : rows.front().size();
  const nb::object answer =
      self.attr("model").attr("predict")(contrastive::object_rows(rows, width));
  return unpack<2>(answer)[0];
}

/// Points given as one (1, d) array or as a list of them, one a row.
Matrix points_of(Any x, std::size_t width) {
  const ArrayView<double> view(x);
  if (width == 0 || view.size() % width != 0) {
    raise(PyExc_ValueError, "the points must hold rows of {} values", width);
  }
  return Eigen::Map<const Matrix>(view.values().data(),
                                  static_cast<Eigen::Index>(view.size() / width),
                                  static_cast<Eigen::Index>(width));
}

cx::Mode mode_of(Any mode) {
  return equals(mode, nb::str("pp")) ? cx::Mode::positive : cx::Mode::negative;
}

nb::object model_evaluation(Self self, Any x, Any x_probs, Any mode, Any target_label,
                            double constant, Any orig_data) {
  const std::size_t width = size_at_least(self.attr("data_size"), "data_size", 1);
  const Matrix points = points_of(x, width);
  const ArrayView<double> probabilities(x_probs, 2, "x_probs");
  const Matrix probs = Eigen::Map<const Matrix>(probabilities.values().data(),
                                                static_cast<Eigen::Index>(probabilities.extent(0)),
                                                static_cast<Eigen::Index>(probabilities.extent(1)));
  if (probs.rows() != points.rows()) {
    raise(PyExc_ValueError, "{} points but {} rows of probabilities", points.rows(), probs.rows());
  }
  const cx::Mode chosen = mode_of(mode);
  const Row reference = chosen == cx::Mode::positive
                            ? row_of(self.attr("base_value"), width, "the base values")
                            : row_of(orig_data, width, "orig_data");
  const Eigen::VectorXd result = cx::losses(points, probs, chosen, target_of(target_label),
                                            constant, reference, to_double(self.attr("kappa")));
  return float_array(result, {static_cast<std::size_t>(result.size())});
}

nb::object gradient_estimation(Self self, double mu, Any x, Any d, Any mode, Any target_label,
                               double constant, Any orig_data) {
  const Coding coding = coding_of(self);
  const std::size_t width = size_at_least(d, "d", 1);
  const cx::Problem problem = problem_of(self, coding.width);
  const Row point = row_of(x, coding.width, "x");
  const Row original = row_of(orig_data, coding.width, "orig_data");
  const cx::Hooks hooks = hooks_of(self, coding);
  const Row gradient = cx::gradient(problem, point, mode_of(mode), target_of(target_label),
                                    constant, mu, width, original, hooks);
  return float_array(gradient, {coding.width});
}

nb::object ista(Self self, Any input) {
  const ArrayView<double> view(input);
  const ArrayView<double> base(self.attr("base_value"));
  if (base.shape() != view.shape()) {
    raise(PyExc_IndexError, "the base values have the shape {}, the input {}",
          self.attr("base_value").attr("shape"), attribute_or(input, "shape", nb::none()));
  }
  const auto size = static_cast<Eigen::Index>(view.size());
  const Row shrunk =
      cx::shrink(Eigen::Map<const Row>(view.values().data(), size),
                 Eigen::Map<const Row>(base.values().data(), size), to_double(self.attr("beta")));
  return float_array(shrunk, view.shape());
}

double elasticnet_norm(Self self, Any x) {
  const ArrayView<double> view(x);
  const double beta = to_double(self.attr("beta"));
  const std::span<const double> values = view.values();
  double squares = 0.0;
  for (const double v : values) squares += v * v;
  double first = 0.0;
  if (view.rank() == 2) {
    // The matrix 1-norm: the largest column sum of absolute values.
    const std::size_t rows = view.extent(0);
    const std::size_t columns = view.extent(1);
    for (std::size_t c = 0; c < columns; ++c) {
      double column = 0.0;
      for (std::size_t r = 0; r < rows; ++r) column += std::abs(values[r * columns + c]);
      first = std::max(first, column);
    }
  } else {
    for (const double v : values) first += std::abs(v);
  }
  return std::sqrt(squares) + beta * first;
}

nb::object projection_operator(Self self, Any x, Any delta, Any mode) {
  const ArrayView<double> row(x);
  const cx::Problem problem = problem_of(self, row.size());
  const Row point = row_of(x, row.size(), "x");
  Row projected = row_of(delta, row.size(), "delta");
  cx::Mode chosen = cx::Mode::other;
  if (equals(mode, nb::str("pp"))) chosen = cx::Mode::positive;
  if (equals(mode, nb::str("pn"))) chosen = cx::Mode::negative;
  cx::project(point, projected, problem, chosen);
  delta[nb::ellipsis()] = float_array(projected, ArrayView<double>(delta).shape());
  return nb::borrow(delta);
}

nb::tuple feature_importance(Self self, Any x, Any ref_data) {
  const ArrayView<double> point(x);
  const Row spread = row_of(self.attr("sd"), point.size(), "the spreads");
  const cx::Importance importance = cx::importance(
      row_of(x, point.size(), "x"), row_of(ref_data, point.size(), "ref_data"), spread);
  nb::object rank = nb::none();
  if (importance.rank) {
    // Ranks are whole numbers, unless a change is NaN or infinite: then there is no order, and
    // the ranks are NaN, which no integer holds.
    const bool ordered =
        std::ranges::none_of(*importance.rank, [](double r) { return std::isnan(r); });
    rank = imported("numpy", "asarray")(nb::cast(*importance.rank))
               .attr("astype")(ordered ? "int64" : "float64");
  }
  return nb::make_tuple(importances(importance), rank);
}

nb::dict get_pp(Self self, Any test_data, Any target_label) {
  const Coding coding = coding_of(self);
  return positive(self, coding, row_of(test_data, coding.width, "test_data"),
                  target_of(target_label));
}

nb::dict get_pn(Self self, Any test_data, Any target_label) {
  const Coding coding = coding_of(self);
  return negative(self, coding, row_of(test_data, coding.width, "test_data"),
                  target_of(target_label));
}

/// The position of the row's own category among its feature's categories, if it is one.
std::optional<std::size_t> own_category(const Categorical& feature, Any value) {
  for (std::size_t i = 0; i < feature.categories.size(); ++i) {
    if (contrastive::same_value(feature.categories[i], value)) return i;
  }
  return std::nullopt;
}

nb::dict explain(Self self, Any test_data, Any mode) {
  Coding coding = coding_of(self);
  settings_of(self);  // a refused count refuses the request before the model scores the row
  const std::vector<nb::object> values = contrastive::row_values(test_data);
  if (values.size() != coding.width) {
    raise(PyExc_ValueError, "the transaction has {} values, but the engine explains rows of {}",
          values.size(), coding.width);
  }
  const nb::object answer =
      self.attr("model").attr("predict")(contrastive::object_rows({values}, coding.width));
  const Matrix probabilities = probabilities_of(answer, 1);
  const std::size_t target =
      cx::arg_max({probabilities.data(), static_cast<std::size_t>(probabilities.cols())});
  const Row row = row_from(coded_values(coding, values));
  // Categories that share a code decode to the row's own one, so an unchanged feature stays.
  for (std::size_t k = 0; k < coding.categorical.size(); ++k) {
    coding.preferred[k] =
        own_category(coding.categorical[k], values[coding.categorical[k].position]);
  }
  const bool pp = equals(mode, nb::str("pp"));
  const bool pn = equals(mode, nb::str("pn"));
  const bool both = equals(mode, nb::str("both"));
  if (!(pp || pn || both) || !nb::isinstance<nb::str>(mode)) {
    raise(PyExc_ValueError, "mode must be 'pp', 'pn' or 'both', not {!r}", mode);
  }
  if (pp) return positive(self, coding, row, target);
  if (pn) return negative(self, coding, row, target);
  nb::dict result = positive(self, coding, row, target);
  result.update(negative(self, coding, row, target));
  return result;
}

}  // namespace
}  // namespace corvane::quarn

CORVANE_MODULE(quarn, m, "The contrastive engine: pertinent positives and negatives.") {
  using namespace corvane;
  using namespace corvane::quarn;
  m.loads({"numpy", "corvane.metrics.explainability.explainers.contrastive.pravlin"});
  m.define_class("Quarn", "Finds the pertinent positive and negative of one transaction.")
      .attribute("__RANDOM_SEED__", kRandomSeed)
      .method("__init__", "An engine over a model adapter and the training statistics.", init,
              {"model",
               "base_value",
               "categorical_counts",
               "sd",
               "lb",
               "ub",
               "data_size",
               {"max_iter", 50},
               {"init_const", 100},
               {"kappa", 1.0},
               {"beta", 0.1},
               {"q", 50},
               {"lr", 0.01}})
      .method("explain",
              "Gives the pertinent positive and pertinent negative explanations of the data "
              "point; `mode` selects the kind of explanation, both by default.",
              explain, {"test_data", {"mode", "both"}})
      .method("get_pp", "The pertinent positive search over the coded transaction.", get_pp,
              {"test_data", "target_label"})
      .method("get_pn", "The pertinent negative search over the coded transaction.", get_pn,
              {"test_data", "target_label"})
      .method("elasticnet_norm", "The Euclidean norm plus beta times the 1-norm.", elasticnet_norm,
              {"x"})
      .method("predict_points", "The class probabilities of a batch of coded points.",
              predict_points, {"data"})
      .method("model_evaluation", "The loss of each point, given its probabilities.",
              model_evaluation, {"x", "x_probs", "mode", "target_label", "const", "orig_data"})
      .method("gradient_estimation", "The zeroth-order gradient estimate of the loss at x.",
              gradient_estimation, {"mu", "x", "d", "mode", "target_label", "const", "orig_data"})
      .method("ISTA", "The soft threshold, with the base value for small entries.", ista, {"input"})
      .method("projection_operator", "Keeps delta feasible for the row x, in place.",
              projection_operator, {"x", "delta", {"mode", "pp"}})
      .method("feature_importance", "Each feature's change in units of its spread, and ranks.",
              feature_importance, {"x", "ref_data"})
      .method("convert_to_numeric", "The row with every category replaced by its code.",
              convert_to_numeric, {"test"})
      .method("convert_from_numeric", "The point with every code read as its nearest category.",
              convert_from_numeric, {"test"});
  m.function("categorical_to_real", "Each category's code, from the category counts.",
             categorical_to_real, {"columns", "column_counts"});
  m.function("compute_sd_counts", "Writes the spread of each categorical feature's codes into sd.",
             compute_sd_counts, {"sd", "columns", "column_counts", "cat_var_lookup"});
  m.function("compute_numeric_columns", "The positions that are not categorical.",
             compute_numeric_columns, {"base_value", "categorical_columns"});
  m.function("get_arg_max", "The index of the largest probability of each vector.", get_arg_max,
             {"probabilities"});
}
