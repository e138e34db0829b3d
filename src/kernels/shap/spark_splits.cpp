#include "kernels/shap/spark_splits.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::kernels {
namespace {

constexpr std::string_view kSplit = "(feature ";

/// Whether `rest`, the text after a split's feature index, tests by category.
bool by_category(std::string_view rest) {
  return rest.starts_with(" in {") || rest.starts_with(" not in {");
}

}  // namespace

std::vector<std::size_t> categorical_split_features(std::string_view trees) {
  std::vector<std::size_t> features;
  for (std::size_t at = trees.find(kSplit); at != std::string_view::npos;
       at = trees.find(kSplit, at + 1)) {
    const std::string_view rest = trees.substr(at + kSplit.size());
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (error != std::errc{}) continue;
    if (by_category(rest.substr(static_cast<std::size_t>(end - rest.data())))) {
      features.push_back(index);
    }
  }
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  return features;
}

}  // namespace corvane::kernels
