#include "kernels/shap/one_output.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

namespace corvane::kernels {
namespace {

using Names = std::span<const std::string_view>;

struct Known {
  Names log_odds;
  Names label_scale;
};

// LightGBM names the objective in its dump with its aliases resolved, so only the resolved names
// are listed; with "reg_sqrt" the dump reads "regression sqrt", the labels' square root.
constexpr std::array<std::string_view, 1> kLightGbmLogOdds = {"cross_entropy"};
constexpr std::array<std::string_view, 6> kLightGbmLabelScale = {
    "regression", "regression_l1", "huber", "fair", "quantile", "mape"};

constexpr std::array<std::string_view, 3> kXgBoostLogOdds = {"binary:logistic", "binary:logitraw",
                                                             "reg:logistic"};
constexpr std::array<std::string_view, 6> kXgBoostLabelScale = {
    "reg:squarederror",  "reg:linear",           "reg:squaredlogerror",
    "reg:absoluteerror", "reg:pseudohubererror", "reg:quantileerror"};

// The losses of scikit-learn's boosted trees. The exponential loss is not among the logistic ones:
// its raw score is half the log-odds, and the library's base value misses that.
constexpr std::array<std::string_view, 1> kScikitLearnLogOdds = {"log_loss"};
constexpr std::array<std::string_view, 4> kScikitLearnLabelScale = {
    "squared_error", "absolute_error", "huber", "quantile"};

// The losses of Spark's boosted trees. Its logistic margin is half the log-odds, as a slope of two.
constexpr std::array<std::string_view, 1> kSparkLogOdds = {"logistic"};
constexpr std::array<std::string_view, 2> kSparkLabelScale = {"squared", "absolute"};

bool listed(Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

/// LightGBM's binary objective, as its dump names it: "binary sigmoid:<slope>". The slope scales
/// the log-odds alike for both classes, so any positive one keeps the output a log-odds.
bool is_lightgbm_binary(std::string_view objective) {
  constexpr std::string_view kPrefix = "binary sigmoid:";
  if (!objective.starts_with(kPrefix)) return false;
  const std::string_view slope = objective.substr(kPrefix.size());
  double value = 0.0;
  const auto [end, error] = std::from_chars(slope.data(), slope.data() + slope.size(), value);
  return error == std::errc{} && end == slope.data() + slope.size() && std::isfinite(value) &&
         value > 0.0;
}

Known known_by(Fitter fitter) {
  switch (fitter) {
    case Fitter::lightgbm:
      return {kLightGbmLogOdds, kLightGbmLabelScale};
    case Fitter::xgboost:
      return {kXgBoostLogOdds, kXgBoostLabelScale};
    case Fitter::spark:
      return {kSparkLogOdds, kSparkLabelScale};
    case Fitter::scikit_learn:
      break;
  }
  return {kScikitLearnLogOdds, kScikitLearnLabelScale};
}

}  // namespace

OneOutput one_output_of(Fitter fitter, std::string_view objective) {
  if (fitter == Fitter::lightgbm && is_lightgbm_binary(objective)) return OneOutput::log_odds;
  const Known known = known_by(fitter);
  if (listed(known.log_odds, objective)) return OneOutput::log_odds;
  if (listed(known.label_scale, objective)) return OneOutput::label_scale;
  return OneOutput::other;
}

}  // namespace corvane::kernels
