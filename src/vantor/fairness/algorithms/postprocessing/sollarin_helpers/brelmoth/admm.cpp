// The dual ADMM solver, and its multiplier step.
//
// The dual of utility maximisation under the fairness bound is
//   min over lambda of (1/n)·Σ g(F_i·lambda) + epsilon·‖lambda‖₁,
// with g the per-row dual term and F_i the row's constraint values. Scaled ADMM splits it at
// mu = F·lambda: the mu-step is a per-row closed form (a cubic), the lambda-step a Lasso fit over
// the frame, and the scaled dual u gathers the primal residual. The frame is checkpointed after
// each step that adds work to it, so the plan, and the time of a pass, stay the same from pass to
// pass; only the k or 2k multipliers and single norms come to the driver.
#include <algorithm>
#include <cmath>

#include "routines.hpp"

namespace corvane::brelmoth {
namespace {

nb::list listed(const std::vector<double>& values) {
  nb::list list;
  for (const double value : values) list.append(value);
  return list;
}

std::vector<double> values_of(Any array) {
  const ArrayView<double> view(array, 1, "the multipliers");
  return {view.values().begin(), view.values().end()};
}

nb::object array_of(const std::vector<double>& values) {
  NewArray<double> array({values.size()});
  std::ranges::copy(values, array.values().begin());
  return array.object();
}

double sum_of(const std::vector<double>& values, std::size_t first, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = first; i < first + count; ++i) sum += values[i];
  return sum;
}

/// The criterion's constraint columns and the shares that rescale the final multipliers.
struct Constraints {
  nb::object frame;
  bool parity = true;
  std::size_t groups = 0;
  std::vector<double> shares;  // pA, or pAY
  double mean_score = 0.0;     // pY, for "MEO"
};

Constraints constraints_of(Any df, Any r_name, Any A_name, Any criteria) {
  Constraints constraints;
  const std::int64_t groups = compute_k(df, A_name, criteria);
  constraints.groups = static_cast<std::size_t>(groups);
  constraints.parity = criterion_is(criteria, "MSP");
  if (constraints.parity) {
    const auto [frame, colsF, pA] = unpack<3>(compute_F_MSP(df, A_name, nb::int_(groups), "F"_s));
    constraints.frame = frame;
    constraints.shares = values_of(pA);
  } else {
    const auto [frame, colsF, pY, pAY] =
        unpack<4>(compute_F_MEO(df, r_name, A_name, nb::int_(groups), "F"_s));
    constraints.frame = frame;
    constraints.mean_score = to_double(pY);
    constraints.shares = values_of(pAY);
  }
  return constraints;
}

/// Multipliers that act on the formatted attribute ("MSP") or on the columns of `compute_B`
/// ("MEO") directly. Every row's attribute entries add up to 1 (for each label), so the constant
/// part of its constraint values folds into each multiplier.
nb::object rescaled(const Constraints& constraints, const std::vector<double>& l) {
  const std::size_t k = constraints.groups;
  std::vector<double> lambdat(l.size());
  if (constraints.parity) {
    const double total = sum_of(l, 0, k);
    for (std::size_t i = 0; i < k; ++i) lambdat[i] = l[i] / constraints.shares[i] - total;
    return imported("pyspark.ml.linalg", "DenseVector")(array_of(lambdat));
  }
  const double label_0 = sum_of(l, 0, k) / (1.0 - constraints.mean_score);
  const double label_1 = sum_of(l, k, k) / constraints.mean_score;
  for (std::size_t i = 0; i < 2 * k; ++i) {
    lambdat[i] = l[i] / constraints.shares[i] - (i < k ? label_0 : label_1);
  }
  return array_of(lambdat);
}

class Solver {
 public:
  Solver(Any r_name, Any epsilon, double rho, std::int64_t rows, nb::object frame)
      : r_name_(r_name), epsilon_(epsilon), rho_(rho), rows_(rows), frame_(std::move(frame)) {}

  void pass(std::vector<double>& l) {
    add("c_cubic", inner_product(frame_, "F_arr"_s, listed(l)) - column("u"));
    add("mu", Column(solve_mu_cubic(column_named(frame_, r_name_), rho_,
                                    column_named(frame_, "c_cubic"_s))));
    checkpoint();
    const std::vector<double> previous = l;
    add("c_Lasso", column("mu") + column("u"));
    l = values_of(optimize_lambda_Lasso(frame_, epsilon_, nb::float_(rho_), "F"_s, "c_Lasso"_s)
                      .attr("toArray")());
    std::vector<double> step(l.size());
    for (std::size_t i = 0; i < l.size(); ++i) step[i] = l[i] - previous[i];
    add("resDual",
        (rho_ / static_cast<double>(rows_)) * inner_product(frame_, "F_arr"_s, listed(step)));
    checkpoint();
    add("resPrim", column("mu") - inner_product(frame_, "F_arr"_s, listed(l)));
    add("u", column("u") + column("resPrim"));
    checkpoint();
  }

  /// Whether either residual is above its tolerance; the dual one is measured only when needed.
  [[nodiscard]] bool unconverged(double tolRel, double tolAbs) const {
    const double absolute = tolAbs * std::sqrt(static_cast<double>(rows_));
    if (measure("resPrim") > absolute + tolRel * measure("mu")) return true;
    return measure("resDual") >
           absolute + (tolRel * rho_ / static_cast<double>(rows_)) * measure("u");
  }

 private:
  [[nodiscard]] Column column(const char* name) const { return spark::column_of(frame_, name); }
  void add(const char* name, const Column& value) {
    frame_ = frame_.attr("withColumn")(name, value.object());
  }
  void checkpoint() { frame_ = frame_.attr("checkpoint")(); }
  [[nodiscard]] double measure(const char* name) const {
    return to_double(norm(frame_, nb::str(name)));
  }

  Any r_name_;
  Any epsilon_;
  double rho_;
  std::int64_t rows_;
  nb::object frame_;
};

}  // namespace

nb::object optimize_lambda_Lasso(Any df, Any epsilon, Any rho, Any F_name, Any c_name) {
  const nb::object strength = checked(PyNumber_TrueDivide(epsilon.ptr(), rho.ptr()));
  const PlainFrame plain(df);
  const nb::object estimator = imported("pyspark.ml.regression", "LinearRegression")(
      "featuresCol"_a = plain.input(F_name), "labelCol"_a = plain.input(c_name),
      "regParam"_a = strength, "elasticNetParam"_a = 1, "fitIntercept"_a = false,
      "standardization"_a = false);
  return estimator.attr("fit")(plain.frame()).attr("coefficients");
}

nb::tuple solve_dual_ADMM_cubic(Any df, Any r_name, Any A_name, Any epsilon, Any criteria,
                                Any /*y*/, double rho, double tolRel, double tolAbs, Any iterMax) {
  const std::int64_t rows = to_integer(df.attr("count")());
  Constraints constraints = constraints_of(df, r_name, A_name, criteria);
  std::vector<double> l(constraints.parity ? constraints.groups : 2 * constraints.groups, 0.0);
  Solver solver(r_name, epsilon, rho, rows,
                constraints.frame.attr("withColumn")("u", spark::function("lit")(0.0)));
  std::int64_t it = 0;
  solver.pass(l);
  while (solver.unconverged(tolRel, tolAbs) && truthy(compare(nb::int_(it), Py_LT, iterMax))) {
    check_signals();
    ++it;
    solver.pass(l);
  }
  if (equals(nb::int_(it), iterMax)) {
    builtin("print")(
        formatted("Maximum number of iterations reached ({}). Try increasing iterMax.", iterMax));
  }
  return nb::make_tuple(rescaled(constraints, l), it);
}

}  // namespace corvane::brelmoth
