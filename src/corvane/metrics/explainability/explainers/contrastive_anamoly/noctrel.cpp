// The contrastive anomaly explainer: attributes the gap between a regression model's prediction
// and the observed value of each row to the features, by likelihood compensation.
//
// Each row is its own optimiser run; its score vector keeps the non-zero scores in feature order,
// reports a feature whose input was missing as NaN and, when one-hot columns are configured,
// collapses each run of them to the column that carries the run's largest absolute score. A run
// that diverged, giving NaN or an infinity for a feature whose input was given, answers the row's
// error entry instead, since NaN is what a missing input reports.
#include <cmath>

#include "bind/bind.hpp"
#include "support/explainers/answers.hpp"
#include "support/explainers/explainer.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"
#include "support/numeric/arrays.hpp"

namespace corvane {
namespace {

constexpr const char* kAnomaly = "contrastive_anamoly";

nb::object config(Self self) { return self.attr("config"); }
nb::object module_attribute(const char* name) { return this_module().attr(name); }

nb::list columns_of(Self self) {
  nb::list columns = nb::borrow<nb::list>(builtin("list")(config(self).attr("features")));
  columns.append(config(self).attr("label_column"));
  return columns;
}

/// Whether a statistic counts as given: not none, not false or zero, not empty. An array counts by
/// its size, since its truth is ambiguous.
bool given(Any value) {
  if (is_instance(value, imported("numpy", "ndarray"))) return to_integer(value.attr("size")) > 0;
  return truthy(value);
}

bool is_supported(Self self) {
  return explainers::supports(self, "STRUCTURED", "CONTRASTIVE_ANAMOLY",
                              explainers::Problems::regression);
}

void validate(Self self, Any parameters) {
  explainers::require_columns(config(self));
  if (parameters.attr("get")("sigma_yf").is_none()) {
    raise(PyExc_AttributeError,
          "sigma_yf is a mandatory parameter for LC to give accurate results. It can be computed "
          "as (y_test - model.predict(X_test)).std())");
  }
  if (parameters.attr("get")("x_scales").is_none()) {
    raise(PyExc_AttributeError,
          "x_scales is a mandatory parameter for LC to give accurate results. It can be computed "
          "as X_test.std(axis=0))");
  }
}

/// The optimiser weighs each residual by 1/sigma_yf² and divides each feature's perturbations by
/// its scale². A number whose square a double cannot hold as a normal number gives a weight or a
/// quotient of 0, an infinity or NaN, as 0 or an infinity itself would, and so every score: NaN
/// reads as a missing input, no score at all as no anomaly. So such a number is refused too.
void require_square(const char* name, double value) {
  if (std::isnormal(value * value)) return;
  raise(PyExc_ValueError,
        "{} {} is too {} to square in a double: give a number between about 1.5e-154 and "
        "1.3e+154",
        name, value, std::abs(value) < 1.0 ? "small" : "large");
}

/// The scales as the optimiser takes them: one for each feature, in a new array, so that the
/// caller's own scales keep their zeros. One value stands for every feature, as the one number
/// does; a 0 counts as 1. Checked at set-up, so that a bad setting is named as the caller gave it
/// and not as the optimiser's own parameter. Each is read as the double that the optimiser gets,
/// which must hold it: so a scale is 0 only where it is 0 in its own kind, and a
/// `Decimal("1E-400")` is refused, not taken for a 0 and handed on as the tiny number it is.
nb::object scales_of(Self self, Any scales) {
  const std::size_t width =
      static_cast<std::size_t>(to_integer(builtin("len")(config(self).attr("features"))));
  const ArrayView<double> read = setting_numbers(scales, "x_scales");
  if (read.size() != 1 && read.size() != width) {
    raise(PyExc_ValueError,
          "x_scales needs one scale for each of the {} features, or one for all of them, not {} "
          "values",
          width, read.size());
  }
  for (const double scale : read.values()) {
    if (!std::isfinite(scale)) {
      raise(PyExc_ValueError, "x_scales must hold finite numbers, not {}", scale);
    }
    if (scale < 0.0) raise(PyExc_ValueError, "x_scales must not be negative, not {}", scale);
    if (scale != 0.0) require_square("x_scales", scale);
  }
  const nb::object np = imported("numpy");
  nb::object copy = np.attr("array")(scales, "copy"_a = true);
  if (read.size() == 1) copy = np.attr("resize")(copy, width);
  copy[compare(copy, Py_EQ, nb::int_(0))] = 1;
  return copy;
}

/// The deviation is one number for every row, each its own optimiser run.
void check_deviation(Any sigma) {
  const ArrayView<double> deviation = setting_numbers(sigma, "sigma_yf");
  if (deviation.size() != 1) {
    raise(PyExc_ValueError, "sigma_yf must be a single number, not {} values", deviation.size());
  }
  const double value = deviation.values()[0];
  if (!(value > 0.0) || !std::isfinite(value)) {
    raise(PyExc_ValueError, "sigma_yf must be a positive finite number, not {}", value);
  }
  require_square("sigma_yf", value);
}

void initialize(Self self) {
  const nb::object parameters = value_or(config(self).attr("parameters"), nb::dict());
  const nb::object block = value_or(parameters.attr("get")(kAnomaly), nb::dict());
  self.attr("validate")(block);
  const nb::object scales = scales_of(self, block.attr("get")("x_scales"));
  check_deviation(block.attr("get")("sigma_yf"));
  const nb::object np = imported("numpy");
  for (const char* name : {"std", "mu", "w", "mean"}) self.attr(name) = nb::none();
  const nb::object stats = block.attr("get")("lc_stats");
  self.attr("lc_stats") = stats;
  if (truthy(stats)) {
    self.attr("std") = stats.attr("get")("std");
    self.attr("w") = np.attr("asarray")(stats.attr("get")("w"));
    self.attr("mu") = np.attr("asarray")(stats.attr("get")("mu"));
    const nb::object mean = stats.attr("get")("mean");
    self.attr("mean") = given(mean) ? mean : nb::none();
  }
  self.attr("sigma_yf") = block.attr("get")("sigma_yf");
  self.attr("ohe_columns") = block.attr("get")("one_hot_encoded_columns");
  self.attr("x_scales") = scales;
}

nb::object convert_to_pandas(Self /*self*/, Any df) { return collected(df); }

/// Refuses a column of other values than numbers as the optimiser refuses them in a row: read as
/// doubles for the imputation, a text of a number would pass as that number.
void require_numbers(Any frame) {
  for (const auto& [name, column] : items(frame)) {
    if (holds_reals(column.attr("dtype"))) continue;
    numbers_of(column.attr("dropna")().attr("to_numpy")("dtype"_a = builtin("object")), "Xtest");
  }
}

nb::object prepare_data(Self self, Any data_rows) {
  const nb::list columns = columns_of(self);
  nb::object frame = data_rows[columns];
  if (!truthy(frame.attr("isnull")().attr("values").attr("any")())) return frame;
  require_numbers(frame);
  module_attribute("logger").attr("log_info")(
      "Input data frame contains NaNs. Replacing the NaN values for computation.");
  if (self.attr("lc_stats").is_none()) {
    raise(PyExc_AttributeError,
          "lc_stats is a mandatory parameter when the input data contains NaNs. Please provide "
          "lc_stats in parameters and retry.");
  }
  const nb::object np = imported("numpy");
  const nb::object mean = self.attr("mean");
  const nb::object std = self.attr("std");
  // As doubles, every gap NaN: a nullable or Arrow column would hand pandas' NA to the arithmetic.
  const nb::object data =
      frame.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")).attr("T");
  const nb::object standardised = np.attr("divide")(np.attr("subtract")(data, mean), std);
  const auto [imputed, latent] = unpack<2>(module_attribute("bpca").attr("impute_transfer")(
      standardised, self.attr("w"), "mu"_a = self.attr("mu")));
  const nb::object restored = np.attr("add")(np.attr("multiply")(imputed, std), mean);
  return imported("pandas", "DataFrame")(restored.attr("T"), "columns"_a = columns);
}

/// The scoring function as the optimiser calls it: its answer read as every explainer reads one,
/// for the predictions of the pair (predictions, probabilities), or the predictions alone as such
/// a model has always answered them. One scoring function then serves every explainer of an
/// evaluation.
nb::object predictions_of(Self self) {
  const nb::object scoring_fn = self.attr("predict_proba");
  const nb::object config = self.attr("config");
  return callback("predict_proba",
                  [scoring_fn, config](Any rows) {
                    return explainers::read_answer(scoring_fn(rows), config, nb::len(rows),
                                                   {"rows", false, false, true})
                        .predictions;
                  },
                  {"data"});
}

nb::object explain_row(Self self, Any data_row) {
  nb::list values;
  for (const Any name : config(self).attr("features")) values.append(data_row[name]);
  const nb::object x_test = imported("numpy", "asarray")(list_of({values}));
  const nb::object y_test = data_row[config(self).attr("label_column")];
  const auto [scores, report] = unpack<2>(module_attribute("lc").attr("lc")(
      "Xtest"_a = x_test, "ytest"_a = y_test, "predict_proba"_a = predictions_of(self),
      "X_scales"_a = self.attr("x_scales"), "sigma_yf"_a = self.attr("sigma_yf")));
  return scores;
}

std::string grouping_func(Self /*self*/, Any k) { return to_utf8(k.attr("split")("_")[0]); }

nb::dict format_ohe_explanation(Self self, const nb::dict& lc_exp) {
  const nb::object one_hot = self.attr("ohe_columns");
  const auto entries = items(lc_exp);
  nb::dict formatted_exp;
  std::size_t start = 0;
  while (start < entries.size()) {
    const nb::object prefix = self.attr("grouping_func")(entries[start].first);
    std::size_t end = start + 1;
    while (end < entries.size() && equals(self.attr("grouping_func")(entries[end].first), prefix)) {
      ++end;
    }
    double largest = std::abs(to_double(entries[start].second));
    for (std::size_t i = start + 1; i < end; ++i) {
      const double value = std::abs(to_double(entries[i].second));
      if (value > largest) largest = value;
    }
    for (const auto& [name, value] : entries) {
      const double score = to_double(value);
      if ((score == largest || score == -largest) && contains(one_hot, name))
        formatted_exp[name] = 1;
    }
    start = end;
  }
  for (const auto& [name, value] : entries) {
    if (!contains(one_hot, name)) formatted_exp[name] = value;
  }
  return formatted_exp;
}

nb::dict format_explanation(Self self, Any explanation, Any mask_row) {
  const ArrayView<double> scores(explanation);
  const nb::object features = config(self).attr("features");
  nb::dict exp;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores.values()[i] == 0.0) continue;
    const nb::object name = features[nb::int_(i)];
    exp[name] = truthy(mask_row[name]) ? nb::object(nb::float_(std::nan("")))
                                       : nb::object(explanation[nb::int_(i)]);
  }
  if (truthy(self.attr("ohe_columns"))) return format_ohe_explanation(self, exp);
  return exp;
}

/// The features whose score is NaN or an infinity although their input was given: the optimiser
/// diverged. The response gives NaN for a missing input, so such scores would read as inputs
/// that were never missing, and an infinity is no shift at all.
nb::list unreached(Self self, Any explanation, Any mask_row) {
  const ArrayView<double> scores(explanation);
  const nb::object features = config(self).attr("features");
  nb::list names;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const nb::object name = features[nb::int_(i)];
    if (!std::isfinite(scores.values()[i]) && !truthy(mask_row[name])) names.append(name);
  }
  return names;
}

/// The error entry of a row whose optimiser diverged, naming the settings that make it so: the
/// steps grow with 1/sigma_yf² and the gradient estimate divides by each scale², so a deviation
/// or a scale far below the spread of the data sends them past every bound.
nb::dict diverged_entry(Any names) {
  const nb::str text = formatted(
      "The scores of {} are not finite: the optimiser diverged on this row. Look at \"sigma_yf\" "
      "and \"x_scales\": a deviation far below that of the residuals, or a scale far below the "
      "spread of its feature, makes its steps too large.",
      names);
  nb::dict entry;
  entry["error"] = imported("corvane.metrics.explainability.entity.drammock", "ErrorSchema")().attr(
      "dump")(explainers::row_error(
      text, "There was an error while computing the anomaly explanation. ", "CONTRASTIVE_ANAMOLY"));
  return entry;
}

nb::dict entry_of(Self self, Any explanation, Any mask_row) {
  const nb::list names = unreached(self, explanation, mask_row);
  if (nb::len(names) > 0) return diverged_entry(names);
  return format_explanation(self, explanation, mask_row);
}

nb::list explain_data(Self self, Any data, Any scoring_fn) {
  nb::list explanations;
  self.attr("predict_proba") = scoring_fn;
  const nb::object frame = without_arrow_views(self.attr("convert_to_pandas")(data));
  // A row record keeps one value a name, so a column read twice would lose one of them unseen.
  explainers::require_single_columns(frame, columns_of(self));
  self.attr("mask_array") = frame.attr("isna")();
  const nb::object test_data = prepare_data(self, frame);
  const auto rows = elements(test_data.attr("to_dict")("orient"_a = "records"));
  const auto masks = elements(self.attr("mask_array").attr("to_dict")("orient"_a = "records"));
  for (std::size_t i = 0; i < std::min(rows.size(), masks.size()); ++i) {
    const nb::object scores = self.attr("explain_row")(rows[i]);
    explanations.append(entry_of(self, scores, masks[i]));
  }
  return explanations;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(noctrel, m, "The contrastive anomaly explainer of regression models.") {
  using namespace corvane;
  constexpr const char* package = "corvane.metrics.explainability.explainers.contrastive_anamoly";
  m.attribute("np", imported("numpy"));
  m.attribute("pd", imported("pandas"));
  m.attribute("groupby", imported("itertools", "groupby"));
  m.attribute("itemgetter", imported("operator", "itemgetter"));
  m.attribute("lc", imported((std::string(package) + ".zobrin").c_str()));
  m.attribute("util", imported((std::string(package) + ".yarvel").c_str()));
  m.loads({"corvane.metrics.explainability.entity.quellor", "corvane.common.utils.constants",
           "corvane.common.utils.scrivlet"});
  m.attribute("bpca", imported("corvane.metrics.explainability.entity.lustrane"));
  m.attribute("logger", module_logger());
  m.define_class("ContrastiveAnomalyExplainer",
                 "Attributes regression anomalies to features by likelihood compensation.",
                 {explainers::base_class()})
      .method("__init__", "Keeps the configuration and reads the parameter block.",
              explainers::init_and_initialize, {"quellor"})
      .method("is_supported", "Whether the configuration is structured regression.", is_supported)
      .method("validate", "Refuses missing columns, \"sigma_yf\" or \"x_scales\".", validate,
              {"parameters"})
      .method("initialize", "Reads and validates the parameter block.", initialize)
      .method("explain_data", "One mapping of feature scores per row of the data.", explain_data,
              {"data", "scoring_fn"})
      .method("explain_row", "The likelihood compensation scores of one row record.", explain_row,
              {"data_row"})
      .method("grouping_func", "The text of a column name before its first \"_\".", grouping_func,
              {"k"})
      .method("convert_to_pandas", "The data as a pandas frame; a Spark frame is collected.",
              convert_to_pandas, {"df"});
}
