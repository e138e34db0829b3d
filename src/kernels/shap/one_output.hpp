// What the one raw output of a binary tree model is, read from the objective it was fitted with.
//
// A binary model with one output a row answers the second class only, and the first class is made
// from it: under log-odds it is the output negated (the log-odds of 1 − p are those of p negated);
// in the labels' own scale, as a regressor of 0/1 labels or a probability answers, it is 1 minus
// the output. Any other output (the log of a mean, a ranking score, a margin of another link)
// gives the first class no output of its own. Names are those the three tree libraries and
// scikit-learn give their objectives and losses; a name that is not listed is not guessed at.
#pragma once

#include <string_view>

namespace corvane::kernels {

enum class OneOutput { log_odds, label_scale, other };

/// The kind of raw output that a model fitted with `objective` answers.
[[nodiscard]] OneOutput one_output_of(std::string_view objective);

}  // namespace corvane::kernels
