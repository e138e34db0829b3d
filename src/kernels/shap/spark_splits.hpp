// Which features a Spark tree model splits on by category, read from the text that the model
// writes of its trees.
//
// The text opens with a line that describes the model and names its uid, which is any text the
// estimator was given; only the lines below it describe trees. Each split is a line "If (…)" or
// "Else (…)", indented by its depth. Spark splits a feature of nominal or binary attributes by
// sets of categories, and writes such a split as "feature <index> in {…}" or
// "feature <index> not in {…}"; a split by a threshold is written "feature <index> <= …" or
// "feature <index> > …". The text of a whole model holds every split of every tree, so one reading
// finds every categorical one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::kernels {

/// What the split lines of a model's text say.
struct SplitReading {
  /// The indices of the features that some split tests by category, ascending, each once.
  std::vector<std::size_t> by_category;
  /// The first split line of neither form, as it stands; empty when every split line is read.
  std::string unread;
};

/// Reads the split lines of `trees`, a Spark tree model's debug text.
[[nodiscard]] SplitReading read_splits(std::string_view trees);

}  // namespace corvane::kernels
