#include "kernels/shap/one_output.hpp"

#include <algorithm>
#include <array>

namespace corvane::kernels {
namespace {

// Logistic objectives of LightGBM, XGBoost and scikit-learn: the raw output is the log-odds of the
// second class. The exponential loss is not among them: its raw score is half the log-odds, and the
// library's base value misses that.
constexpr std::array<std::string_view, 7> kLogOdds = {
    "binary",          "cross_entropy", "xentropy", "binary:logistic",
    "binary:logitraw", "reg:logistic",  "log_loss"};

// Objectives whose prediction is the raw output itself, in the scale of the labels.
constexpr std::array<std::string_view, 25> kLabelScale = {
    // LightGBM, with its aliases
    "regression", "regression_l2", "l2", "mean_squared_error", "mse", "l2_root", "rmse",
    "root_mean_squared_error", "regression_l1", "l1", "mae", "mean_absolute_error", "huber", "fair",
    "quantile", "mape", "mean_absolute_percentage_error",
    // scikit-learn
    "squared_error", "absolute_error",
    // XGBoost
    "reg:squarederror", "reg:linear", "reg:squaredlogerror", "reg:absoluteerror",
    "reg:pseudohubererror", "reg:quantileerror"};

template <std::size_t Size>
bool listed(const std::array<std::string_view, Size>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

OneOutput one_output_of(std::string_view objective) {
  // A dumped binary objective carries its sigmoid's slope, which scales the log-odds alike for
  // both classes.
  if (objective.starts_with("binary sigmoid:")) return OneOutput::log_odds;
  if (listed(kLogOdds, objective)) return OneOutput::log_odds;
  if (listed(kLabelScale, objective)) return OneOutput::label_scale;
  return OneOutput::other;
}

}  // namespace corvane::kernels
