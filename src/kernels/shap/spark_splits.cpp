#include "kernels/shap/spark_splits.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvane::kernels {
namespace {

enum class Split { threshold, category, unread };

/// The text after the keyword of a split line, "If (…)" or "Else (…)" indented by its depth;
/// none for a line of another kind (a tree's heading, a prediction).
std::optional<std::string_view> split_of(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  for (const std::string_view keyword : {"If ", "Else "}) {
    if (line.starts_with(keyword)) return line.substr(keyword.size());
  }
  return std::nullopt;
}

/// Whether `set` is a set of categories as Spark writes it, "{…}" with no brace inside.
bool is_set(std::string_view set) {
  return set.size() >= 2 && set.front() == '{' && set.back() == '}' &&
         set.substr(1, set.size() - 2).find_first_of("{}") == std::string_view::npos;
}

/// What `after` (the text after a split's feature index) tests by.
Split split_by(std::string_view after) {
  for (const std::string_view comparison : {" <= ", " > "}) {
    if (after.starts_with(comparison) && after.size() > comparison.size()) return Split::threshold;
  }
  for (const std::string_view membership : {" in ", " not in "}) {
    if (after.starts_with(membership) && is_set(after.substr(membership.size()))) {
      return Split::category;
    }
  }
  return Split::unread;
}

/// Reads one split, "(feature <index> …)", adding its feature to `features` where it tests by
/// category; false where it is of neither form.
bool read_split(std::string_view split, std::vector<std::size_t>& features) {
  constexpr std::string_view kFeature = "(feature ";
  if (!split.starts_with(kFeature) || !split.ends_with(')')) return false;
  const std::string_view test = split.substr(kFeature.size(), split.size() - kFeature.size() - 1);
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(test.data(), test.data() + test.size(), index);
  if (error != std::errc{}) return false;
  const Split by = split_by(test.substr(static_cast<std::size_t>(end - test.data())));
  if (by == Split::category) features.push_back(index);
  return by != Split::unread;
}

}  // namespace

SplitReading read_splits(std::string_view trees) {
  SplitReading reading;
  std::size_t at = trees.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t begin = at + 1;
    at = trees.find('\n', begin);
    const std::string_view line =
        trees.substr(begin, at == std::string_view::npos ? at : at - begin);
    const std::optional<std::string_view> split = split_of(line);
    if (split && !read_split(*split, reading.by_category) && reading.unread.empty()) {
      reading.unread = line;
    }
  }
  std::vector<std::size_t>& features = reading.by_category;
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  return reading;
}

}  // namespace corvane::kernels
