// What the one raw output of a binary tree model is, read from the objective it was fitted with.
//
// A binary model with one output a row answers the second class only, and the first class is made
// from it: under log-odds it is the output negated (the log-odds of 1 − p are those of p negated);
// in the labels' own scale, as a regressor of 0/1 labels or a probability answers, it is 1 minus
// the output. Any other output (the log of a mean, a ranking score, a margin of another link, a
// function of the caller's) gives the first class no output of its own. Each library's objectives
// are read by its own names, exactly as it records them: a name that is not listed, or that another
// library gives, is another output, never the listed name that it resembles.
#pragma once

#include <string_view>

namespace corvane::kernels {

enum class OneOutput { log_odds, label_scale, other };

/// The libraries whose objectives are known by name.
enum class Fitter { lightgbm, xgboost, scikit_learn, spark };

/// The kind of raw output that a model that `fitter` fitted with `objective` answers.
[[nodiscard]] OneOutput one_output_of(Fitter fitter, std::string_view objective);

}  // namespace corvane::kernels
