// Which features a Spark tree model splits on by category, read from the text that the model
// writes of its trees.
//
// Spark splits a feature of nominal or binary attributes by sets of categories, and writes such a
// split as "(feature <index> in {…})" or "(feature <index> not in {…})"; a split by a threshold is
// written "(feature <index> <= …)" or "(feature <index> > …)". The text of a whole model holds
// every split of every tree, so one reading finds every categorical one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvane::kernels {

/// The indices of the features that some split of `trees` (a Spark model's debug text) tests by
/// category, in ascending order, each once.
[[nodiscard]] std::vector<std::size_t> categorical_split_features(std::string_view trees);

}  // namespace corvane::kernels
