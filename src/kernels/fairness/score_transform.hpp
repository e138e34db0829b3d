// The per-row formulas of the fair score transformation, over any number type.
//
// A row with score r and dual variable mu gets the transformed score x that maximises
// r·log(x) + (1 − r)·log(1 − x) − mu·x, the root in [0, 1] of mu·x² − (1 + mu)·x + r = 0.
// The dual solver's per-row step asks for the mu that minimises the row's dual term plus
// (rho/2)·(mu − c)²; its optimality condition, x(mu) = rho·(mu − c), is the cubic
// mu³ + a2·mu² + a1·mu + a0 = 0 whose middle real root is the answer. Viète's trigonometric
// solution gives that root in closed form, so both steps are a fixed chain of arithmetic that Spark
// can evaluate as column expressions.
//
// `Real` is any type with the arithmetic operators (a `double` mixes in as a literal), comparisons
// that answer a condition, and `sqrt`, `cos`, `acos` and `if_else(condition, a, b)` found
// by argument-dependent lookup. `if_else` takes the second branch where the condition is false or
// unknown.
#pragma once

#include <numbers>
#include <stdexcept>

namespace corvane::kernels {

/// How far rounding may carry the cosine of Viète's angle beyond [−1, 1]. For a score of exactly 0
/// or 1 the cubic has a double root at some centres c, which puts the cosine on the boundary,
/// where a last-bit overshoot would otherwise make acos not-a-number.
/// Anything further out, such as the value of a score outside [0, 1], stays not-a-number.
inline constexpr double angle_rounding = 1e-9;

template <class Real>
Real within_unit_interval(const Real& value) {
  const Real above = (value > 1.0) & (value < 1.0 + angle_rounding);
  const Real below = (value < -1.0) & (value > -1.0 - angle_rounding);
  return if_else(above, Real(1.0), if_else(below, Real(-1.0), value));
}

/// The dual variable of a row with score `r`, penalty `rho` and proximal centre `c`.
template <class Real>
Real middle_cubic_root(const Real& r, double rho, const Real& c) {
  if (rho == 0.0) throw std::domain_error("float division by zero");
  const double inverse = 1.0 / rho;
  const Real a2 = -(2.0 * c + inverse);
  const Real a1 = c * c + (c - 1.0) / rho;
  const Real a0 = (c + r / rho) / rho;
  const Real p_3 = 3.0 * a1 - a2 * a2;
  const Real q_2 = (2.0 * a2 * a2 * a2 - 9.0 * a2 * a1 + 27.0 * a0) / 2.0;
  const Real radius = sqrt(-p_3);
  const Real angle = acos(within_unit_interval(q_2 / p_3 / radius));
  return (2.0 * radius * cos((angle - 2.0 * std::numbers::pi) / 3.0) - a2) / 3.0;
}

/// The transformed score of a row with score `r` and dual variable `mu`.
///
/// The textbook root ((1 + mu) − √D) / (2·mu) cancels when mu is small: at mu = 1e-17 it turns a
/// score of 0.3 into 0. Where 1 + mu > 0 the same root is 2·r / ((1 + mu) + √D), which has no
/// cancellation and gives r itself at mu = 0; elsewhere the textbook form has none. D itself,
/// (1 + mu)² − 4·r·mu, is written as (1 − mu)² + 4·mu·(1 − r) for a positive mu: two terms that
/// cannot be negative for r in [0, 1], so D keeps its digits near a double root and never rounds
/// below zero. A row whose mu is unknown keeps its score.
template <class Real>
Real transformed_score(const Real& r, const Real& mu) {
  const Real shifted = 1.0 + mu;
  const Real falling = 1.0 - mu;
  const Real discriminant =
      if_else(mu > 0.0, falling * falling + 4.0 * mu * (1.0 - r), shifted * shifted - 4.0 * r * mu);
  const Real root = sqrt(discriminant);
  return if_else(shifted > 0.0, 2.0 * r / (shifted + root),
                 if_else(shifted <= 0.0, (shifted - root) / (2.0 * mu), r));
}

}  // namespace corvane::kernels
