// The routines of the fair score transformation's dual solver, shared by the files of the module.
//
// Every routine builds Spark work: column expressions, lazily extended frames, or aggregations
// that bring single numbers to the driver. None of them changes the frame it is given. Columns
// are addressed by their literal names, and Spark's ML stages see plain working names only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bind/bind.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/number_column.hpp"

namespace corvane::brelmoth {

using spark::Column;

/// The type text of one column, as the frame's `dtypes` lists it; only the schema is read.
std::string type_text(Any frame, Any name);
/// `name + suffix`, with Python's error for a name that is no text.
nb::object suffixed(Any name, const char* suffix);
/// `VectorAssembler(inputCols=inputs, outputCol=output).transform(frame)`.
nb::object assembled(Any frame, Any inputs, Any output);
/// Whether the criterion is exactly this text.
bool criterion_is(Any criteria, const char* name);

nb::object norm(Any df, Any col);
nb::object convert_vector_to_array(Any df, Any colname_in, Any colname_out);
/// Σ df[A_name][i]·b[i], summed left to right from the first product.
Column inner_product(Any df, Any A_name, Any b);
nb::object dot_product(Any df, Any A_name, Any b, Any Ab_name, bool return_col);

nb::object optimize_lambda_Lasso(Any df, Any epsilon, Any rho, Any F_name, Any c_name);
nb::tuple compute_F_MSP(Any df, Any A_name, Any k, Any F_name);
nb::tuple compute_F_MEO(Any df, Any r_name, Any A_name, Any k, Any F_name);
nb::tuple compute_B(Any dfA, Any r_name, Any A_name, Any B_name, Any k);

nb::object solve_mu_cubic(Any r, double rho, Any c);
nb::object transform_scores(Any df, Any r_name, Any mu_name);

std::int64_t compute_k(Any df, Any A_name, Any criteria);
nb::tuple format_A(Any df, Any A_name, bool Aprobabilistic, Any criteria, Any ohe_map);

nb::tuple solve_dual_ADMM_cubic(Any df, Any r_name, Any A_name, Any epsilon, Any criteria, Any y,
                                double rho, double tolRel, double tolAbs, Any iterMax);

}  // namespace corvane::brelmoth
