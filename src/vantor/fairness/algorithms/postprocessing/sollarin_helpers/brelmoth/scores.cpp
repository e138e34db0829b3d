// The closed-form per-row steps: the mu-step's dual variable and the transformed score.
#include "kernels/fairness/score_transform.hpp"
#include "routines.hpp"

namespace corvane::brelmoth {

nb::object solve_mu_cubic(Any r, double rho, Any c) {
  return kernels::middle_cubic_root(Column(nb::borrow(r)), rho, Column(nb::borrow(c))).object();
}

nb::object transform_scores(Any df, Any r_name, Any mu_name) {
  const Column mu = spark::column_of(df, mu_name);
  const Column r = spark::column_of(df, r_name);
  return df.attr("withColumn")(suffixed(r_name, "_transformed"),
                               kernels::transformed_score(r, mu).object());
}

}  // namespace corvane::brelmoth
