// The fair score transformation's solver routines: protected-attribute formatting, the dual ADMM
// solver with its per-row cubic solve and Lasso step, the constraint columns, the columns that map
// multipliers to rows, and the score transformation. All of it is Spark work on caller's frames.
#include "routines.hpp"

// Binds the solver's routines to Python by name, with their argument names and defaults. A fit
// starts with `format_A`, whose array column and returned name feed `solve_dual_ADMM_cubic`; that
// in turn calls `compute_k`, one of the two constraint builders and the Lasso step. Both calls
// need the same criterion, because under "MEO" the array holds 2k entries, label 0's k first, and
// `compute_k` halves its length. The multipliers returned act on the formatted array under "MSP",
// and on the columns of `compute_B` under "MEO".
CORVANE_MODULE(brelmoth, m, "Spark routines of the fair score transformation's dual solver.") {
  using namespace corvane;
  using namespace corvane::brelmoth;
  // Function bodies look these modules up by name when they run, for instance `LinearRegression`
  // in the Lasso step and `StringIndexer` in a fit of the groups.
  m.loads({"numpy", "pyspark.sql.functions", "pyspark.ml.feature", "pyspark.ml.functions",
           "pyspark.ml.linalg", "pyspark.ml.regression"});
  // As a default, none selects a fallback: without `k` the constraint builders take the group
  // count from the first row's array, and without `ohe_map` `format_A` fits a new encoding. The
  // default `iterMax` is a float, which the solver compares by Python's rules, so a count of 10000
  // equals 1e4. The first pass runs before counting starts, so `iterMax` 0 still does one.
  const nb::object none = nb::none();
  m.function("norm", "The Euclidean norm of a numeric column over all rows.", norm, {"df", "col"})
      .function("convert_vector_to_array",
                "The frame with a vector column as an array column; array columns pass unchanged.",
                convert_vector_to_array, {"df", "colname_in", {"colname_out", none}})
      .function("dot_product",
                "The row-wise inner product of an array column with a vector of numbers, as a "
                "column of the frame or as the expression alone.",
                dot_product, {"df", "A_name", "b", "Ab_name", {"return_col", false}})
      .function("optimize_lambda_Lasso",
                "The multipliers of the Lasso fit without intercept, penalty epsilon / rho.",
                optimize_lambda_Lasso, {"df", "epsilon", "rho", "F_name", "c_name"})
      .function("compute_F_MSP",
                "The constraint columns of mean statistical parity, and each group's share.",
                compute_F_MSP, {"df", {"A_name", "A"}, {"k", none}, {"F_name", "F"}})
      .function("compute_F_MEO",
                "The constraint columns of mean equalized odds, the mean score and the joint "
                "shares of label and group.",
                compute_F_MEO,
                {"df", {"r_name", "r"}, {"A_name", "A"}, {"k", none}, {"F_name", "F"}})
      .function("solve_mu_cubic", "Each row's dual variable, the middle root of its cubic.",
                solve_mu_cubic, {"r", "rho", "c"})
      .function("transform_scores", "The frame with each row's transformed score.",
                transform_scores, {"df", "r_name", "mu_name"})
      .function("compute_k", "The number of protected groups, read from the first row.", compute_k,
                {"df", "A_name", "criteria"})
      .function("format_A",
                "The protected attribute as an array column in the solver's form, its name, and "
                "the encoding of group values.",
                format_A,
                {"df", "A_name", {"Aprobabilistic", false}, {"criteria", "MSP"}, {"ohe_map", none}})
      .function("solve_dual_ADMM_cubic",
                "The rescaled multipliers of the fairness-constrained dual, and the pass count.",
                solve_dual_ADMM_cubic,
                {"df",
                 "r_name",
                 "A_name",
                 "epsilon",
                 "criteria",
                 {"y", none},
                 {"rho", 0.2},
                 {"tolRel", 1e-4},
                 {"tolAbs", 1e-5},
                 {"iterMax", 1e4}})
      .function("compute_B",
                "The columns that map the multipliers of mean equalized odds to each row.",
                compute_B, {"dfA", "r_name", "A_name", "B_name", "k"});
}
