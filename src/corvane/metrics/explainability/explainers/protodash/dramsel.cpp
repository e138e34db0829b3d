// The prototype explainer: explains a classifier's predictions by weighted training rows of the
// predicted class, feature by feature.
//
// The training data is encoded once, at set-up. Each explanation then encodes its rows with the
// same encoders, takes as candidates the complete training rows that carry the predicted label,
// and asks the prototype selection for a few of them. Within one call of `explain_data` the
// candidates of a label and column set are prepared once and shared by all rows that need them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "support/explainers/explainer.hpp"
#include "support/frames.hpp"
#include "support/logging.hpp"
#include "support/numeric/counts.hpp"

namespace corvane {
namespace {

constexpr const char* kProtodash = "protodash";
/// Beyond this many decimals, rounding leaves the weights as they are.
constexpr std::size_t kMostDecimals = 300;
constexpr const char* kSelection = "corvane.metrics.explainability.explainers.protodash.hemlar";
constexpr const char* kTolvish = "corvane.metrics.explainability.explainers.protodash.tolvish";

nb::object tolvish(const char* name) { return imported(kTolvish, name); }
nb::object logger() { return this_module().attr("logger"); }
nb::object config(Self self) { return self.attr("config"); }
std::size_t length(Any value) {
  return static_cast<std::size_t>(to_integer(builtin("len")(value)));
}

/// Text held as object, string or category dtype, or as Arrow's own texts, whose kind is NumPy's
/// "U": columns that need codes.
bool is_text(Any dtype) {
  const nb::object pandas = imported("pandas");
  return contains(nb::str("OU"), dtype.attr("kind")) ||
         is_instance(dtype, pandas.attr("StringDtype")) ||
         is_instance(dtype, pandas.attr("CategoricalDtype"));
}

nb::list text_columns(Any frame) {
  nb::list names;
  for (const auto& [name, dtype] : items(frame.attr("dtypes"))) {
    if (is_text(dtype)) names.append(name);
  }
  return names;
}

/// The frame as the explainer reads it: each of `columns` that holds numbers, of whatever kind and
/// width, becomes float64 with NaN for a missing value, so that every kind answers as its numbers
/// in float64 would, and a fill or a comparison never meets an integer or Arrow type. A new frame
/// when a column changes, `given` itself otherwise. Date-times and durations are refused: the
/// training data cannot hold them, since its encoded rows must turn into doubles, and read as
/// their counts of nanoseconds a missing one would become a number far below every other. Complex
/// numbers, which no double holds, are refused alike. Arrow's views of texts are read as its
/// large texts, which pandas handles as every other Arrow text.
nb::object read_numbers(Any given, Any columns, const char* what) {
  const nb::object float64 = imported("numpy", "dtype")("float64");
  const nb::slice every_row{nb::none(), nb::none(), nb::none()};
  const nb::object frame = without_arrow_views(given);
  nb::object read = frame;
  std::int64_t position = 0;
  for (const auto& [name, dtype] : items(frame.attr("dtypes"))) {
    const std::int64_t at = position++;
    if (!contains(columns, name)) continue;
    if (contains(nb::str("cmM"), dtype.attr("kind"))) {
      raise(PyExc_ValueError,
            "The {}'s column {!r} holds {}: prototypes compare numbers and text, so give it as "
            "numbers or as text",
            what, name, nb::str(dtype));
    }
    if (!holds_reals(dtype) || equals(dtype, float64)) continue;
    if (read.is(frame)) read = frame.attr("copy")("deep"_a = false);
    const nb::object column = frame.attr("iloc")[nb::make_tuple(every_row, at)];
    read.attr("isetitem")(at, as_doubles(column));
  }
  return read;
}

nb::list copied(Any names) { return nb::borrow<nb::list>(builtin("list")(names)); }

nb::list with(Any names, Any last) {
  nb::list result = copied(names);
  result.append(last);
  return result;
}

bool is_supported(Self self) {
  return explainers::supports(self, "STRUCTURED", "PROTODASH",
                              explainers::Problems::classification);
}

void validate(Self self) {
  const nb::object configuration = config(self);
  if (configuration.attr("training_data").is_none()) {
    raise(PyExc_AttributeError, "Training data cannot be empty");
  }
  explainers::require_columns(configuration);
}

void get_protodash_inputs(Self self) {
  const nb::object inputs = self.attr("protodash_inputs");
  const nb::object row_wise = inputs.attr("get")("explain_row_wise");
  self.attr("explain_row_wise") = row_wise.is_none() ? nb::object(nb::bool_(true)) : row_wise;
  self.attr("prototype_count") = value_or(inputs.attr("get")("prototype_count"), nb::int_(5));
  const nb::object drop_na = inputs.attr("get")("drop_na");
  self.attr("drop_na") = drop_na.is_none() ? nb::object(nb::bool_(true)) : drop_na;
}

/// Encodes the training rows. A missing text value is left missing rather than given a code of its
/// own, so that a training row with a gap can never be offered as a prototype.
void preprocess(Self self) {
  const nb::object configuration = config(self);
  const nb::object features = configuration.attr("features");
  const nb::object label = configuration.attr("label_column");
  nb::object training = self.attr("training_data");
  nb::list categorical = text_columns(training[features]);
  if (!contains(categorical, label) && is_text(nb::object(training[label]).attr("dtype"))) {
    categorical.append(label);
  }
  self.attr("categorical_columns") = categorical;
  const nb::list columns = with(features, label);
  if (!truthy(self.attr("drop_na"))) {
    // The caller's own frame stays as it was.
    training = tolvish("replace_nans")(training.attr("copy")(), features, categorical);
    self.attr("training_data") = training;
  }
  nb::object restricted = nb::object(training[columns]).attr("copy")();
  const nb::object present = restricted.attr("notna")();
  // Each assignment stands alone, once the column read for it is released (see tolvish).
  for (const Any name : categorical) {
    const nb::object text = nb::object(restricted[name])
                                .attr("astype")(builtin("object"))
                                .attr("where")(present[name], imported("numpy", "nan"));
    assign(restricted, name, text);
  }
  const auto [encoded, encoders] = unpack<2>(tolvish("get_encoded_df")(categorical, restricted));
  for (const Any name : categorical) {
    const nb::object codes = nb::object(encoded[name]).attr("where")(present[name]);
    assign(encoded, name, codes);
  }
  self.attr("training_df_encoded") = encoded;
  self.attr("training_data_di") = encoders;
  self.attr("training_data_np") = encoded.attr("astype")("double").attr("values");
}

void initialize(Self self) {
  if (!truthy(self.attr("is_supported")())) {
    raise(PyExc_Exception,
          "Protodash explainer support is available only for structured classification type");
  }
  self.attr("validate")();
  const nb::object configuration = config(self);
  const nb::object parameters = value_or(configuration.attr("parameters"), nb::dict());
  self.attr("protodash_inputs") = value_or(parameters.attr("get")(kProtodash), nb::dict());
  self.attr("training_data") = tolvish("convert_to_pandas")(configuration.attr("training_data"));
  const nb::object training = self.attr("training_data");
  if (to_integer(training.attr("shape")[0]) == 0) {
    raise(PyExc_AttributeError, "Training data cannot be empty");
  }
  const nb::list columns = with(configuration.attr("features"), configuration.attr("label_column"));
  explainers::require_single_columns(training, columns, "training data");
  self.attr("training_data") = read_numbers(training, columns, "training data");
  self.attr("class_labels") = builtin("list")(
      nb::object(self.attr("training_data")[configuration.attr("label_column")]).attr("unique")());
  get_protodash_inputs(self);
  preprocess(self);
}

nb::tuple get_details_for_input_df(Self self, Any input_df) {
  const nb::object features = config(self).attr("features");
  nb::list present;
  for (const nb::object& name : elements(input_df.attr("columns"))) {
    if (contains(features, name)) present.append(name);
  }
  nb::list categorical;
  for (const nb::object& name : elements(self.attr("categorical_columns"))) {
    if (contains(present, name)) categorical.append(name);
  }
  return nb::make_tuple(present, categorical);
}

constexpr const char* kNoneLeft =
    "input_df after dropping NaN is empty , please retry by updating NaNs with valid values";
constexpr const char* kNoneFinite =
    "input_df after dropping NaN and infinity is empty , please retry by updating NaNs and "
    "infinite values with valid values";

/// Where `frame` holds an infinity. The columns of numbers are float64 by now. An Arrow column
/// left is one of texts or other values, which Arrow refuses to compare with a number, so it is
/// compared as Python objects, as pandas compares an object column.
nb::object infinite_cells(Any frame) {
  const nb::object arrow = imported("pandas", "ArrowDtype");
  nb::object comparable = nb::borrow(frame);
  std::int64_t at = 0;
  for (const nb::object& dtype : elements(frame.attr("dtypes"))) {
    if (is_instance(dtype, arrow)) {
      if (comparable.is(frame)) comparable = frame.attr("copy")("deep"_a = false);
      const nb::object column =
          frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at)];
      comparable.attr("isetitem")(at, column.attr("astype")(builtin("object")));
    }
    ++at;
  }
  const double inf = std::numeric_limits<double>::infinity();
  return comparable.attr("isin")(list_of({inf, -inf}));
}

/// An infinite value is as unusable as a missing one: its row or column is dropped, or it is
/// filled, as a NaN would be. Where filling finds nothing to fill it with, the infinity stays, so
/// that the row's error says what it held.
nb::object adjust_na(Self self, Any given_df) {
  const nb::list columns =
      with(config(self).attr("features"), config(self).attr("prediction_column"));
  const nb::object input_df = read_numbers(given_df, columns, "data");
  const nb::object infinite = infinite_cells(input_df);
  const bool any_infinite = truthy(infinite.attr("to_numpy")().attr("any")());
  const nb::object frame = any_infinite ? input_df.attr("mask")(infinite) : nb::borrow(input_df);
  if (truthy(self.attr("drop_na"))) {
    // A frame of its own, which the renaming of the prediction column may change.
    nb::object kept = frame.attr("dropna")("axis"_a = truthy(self.attr("explain_row_wise")) ? 1 : 0)
                          .attr("copy")();
    if (any_infinite && to_integer(kept.attr("shape")[0]) == 0) {
      raise(PyExc_Exception, kNoneFinite);
    }
    return kept;
  }
  nb::object filled = tolvish("replace_nans")(frame, columns, text_columns(frame[columns]));
  if (!any_infinite) return filled;
  const nb::object unfilled = checked(PyNumber_And(infinite.ptr(), filled.attr("isna")().ptr()));
  return filled.attr("mask")(unfilled, input_df);
}

/// The encoded training rows over `columns` that carry `label` and hold finite numbers only: one
/// conversion of the training frame and one pass over its rows. A row with a missing value (left
/// when missing values are dropped, or when a column had nothing to fill them with) or with an
/// infinite one has no place in the kernel, so it is never a candidate.
nb::object candidates(Self self, Any columns, double label) {
  const nb::object reference = self.attr("training_df_encoded")[columns];
  const ArrayView<double> rows(
      reference.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = imported("numpy", "nan")), 2,
      "candidates");
  const std::size_t width = rows.extent(1);
  const auto complete = [](std::span<const double> row) {
    return std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
  };
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rows.extent(0); ++i) {
    const auto row = rows.values().subspan(i * width, width);
    if (row[width - 1] == label && complete(row)) kept.push_back(i);
  }
  NewArray<double> result({kept.size(), width});
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto source = rows.values().subspan(kept[k] * width, width);
    std::copy(source.begin(), source.end(),
              result.values().begin() + static_cast<std::ptrdiff_t>(k * width));
  }
  return result.object();
}

/// Weights rounded to as many decimals as prototypes are sought, then normalised. When all of them
/// round to zero the unrounded weights are normalised instead, so the answer never holds NaN.
/// More decimals than a weight's digits reach leave it as it is, as Python's `round` has it: NumPy
/// would scale by ten to that power, which is infinite beyond 308 and no machine word beyond 2^63.
nb::object normalised_weights(Any weights, Any decimals) {
  const nb::object np = imported("numpy");
  const nb::object rounded = clamped_count(decimals, "prototype_count") > kMostDecimals
                                 ? np.attr("asarray")(weights, "double")
                                 : np.attr("around")(weights, decimals);
  const double total = to_double(rounded.attr("sum")());
  if (total == 0.0) {
    return np.attr("divide")(np.attr("asarray")(weights, "double"), np.attr("sum")(weights));
  }
  return np.attr("divide")(rounded, total);
}

/// exp(−|x_j − z_ij| / (σ_j + 1e-10)): how close each prototype lies to the first row, feature by
/// feature, σ_j being the deviation of feature j among the prototypes.
nb::object closeness(Any prototypes, Any explained) {
  const ArrayView<double> z(prototypes, 2, "prototypes");
  const ArrayView<double> rows(explained, 2, "rows");
  const std::size_t count = z.extent(0);
  const std::size_t width = z.extent(1);
  if (rows.extent(0) == 0 || rows.extent(1) < width) {
    raise(PyExc_ValueError, "The prototypes have {} features, but the rows {}", width,
          rows.extent(1));
  }
  NewArray<double> result({count, width});
  for (std::size_t j = 0; j < width; ++j) {
    double mean = 0.0;
    for (std::size_t i = 0; i < count; ++i) mean += z.values()[i * width + j];
    mean /= static_cast<double>(count);
    double variance = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const double gap = z.values()[i * width + j] - mean;
      variance += gap * gap;
    }
    const double sigma = std::sqrt(variance / static_cast<double>(count));
    const double x = rows.values()[j];
    for (std::size_t i = 0; i < count; ++i) {
      result.values()[i * width + j] =
          std::exp(-1.0 * std::abs(x - z.values()[i * width + j]) / (sigma + 1e-10));
    }
  }
  return result.object();
}

nb::dict format_explanation(Self self, Any prototypes, Any explained, Any encoded_columns,
                            Any protodash_columns, Any response_type) {
  const nb::object pandas = imported("pandas");
  const nb::object values =
      prototypes.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                             nb::slice(nb::none(), nb::int_(-2), nb::none()))];
  const nb::object weights = imported("numpy", "around")(
      closeness(values.attr("values").attr("astype")("double"), explained), 2);
  const nb::object feature_list =
      protodash_columns[nb::slice(nb::none(), nb::int_(-1), nb::none())];
  const nb::object feature_weights =
      pandas.attr("DataFrame").attr("from_records")(weights, "columns"_a = feature_list);
  const nb::list decoded_columns = copied(encoded_columns);
  nb::object decoded = prototypes.attr("copy")();
  if (length(decoded_columns) > 0) {
    const nb::object values =
        tolvish("get_decoded_df")(nb::object(decoded[decoded_columns]).attr("copy")(),
                                  self.attr("training_data_di"), copied(decoded_columns));
    assign(decoded, decoded_columns, values);
  }
  const nb::object output = tolvish("transform_protdash_output");
  nb::dict explanation;
  explanation["prototypes"] = output(decoded, response_type);
  explanation["feature_weights"] = output(feature_weights, response_type);
  logger().attr("log_info")("Prototype detection completed ....");
  return explanation;
}

/// The rows to explain as doubles, categorical columns holding their training codes. Only a frame
/// that is encoded needs a copy of its own. A missing value of any kind (none or pandas' NA in an
/// object column too) becomes NaN, which the selection refuses by name.
nb::object encoded_rows(Self self, nb::object rows, const nb::list& encoded_columns) {
  if (length(encoded_columns) > 0) {
    rows = tolvish("get_tranformed_df")(rows.attr("copy")(), self.attr("training_data_di"),
                                        encoded_columns);
  }
  return rows.attr("mask")(rows.attr("isna")())
      .attr("to_numpy")("dtype"_a = "float64", "na_value"_a = imported("numpy", "nan"));
}

/// The number of prototypes sought. It is checked here, where it is first used, so that a bad
/// setting is named as the caller gave it and not as the selection's own parameter.
nb::object prototypes_sought(Self self) {
  const nb::object count = self.attr("prototype_count");
  count_at_least(count, "prototype_count", 0);
  return count;
}

/// `evaluate_protodash`, with the candidates of earlier rows of the same call in `prepared`.
nb::dict evaluate(Self self, Any input_df, nb::dict prepared) {
  logger().attr("log_info")("Prototype detection started ....");
  const nb::object frame = adjust_na(self, input_df);
  if (frame.is_none() || to_integer(frame.attr("shape")[0]) == 0) {
    raise(PyExc_Exception, kNoneLeft);
  }
  const nb::object inputs = self.attr("protodash_inputs");
  const nb::object response_type = value_or(inputs.attr("get")("response_type"), nb::str("array"));
  const nb::object prediction = config(self).attr("prediction_column");
  const nb::object label = config(self).attr("label_column");
  const auto [features, categorical] = unpack<2>(get_details_for_input_df(self, frame));
  nb::dict renaming;
  renaming[prediction] = label;
  frame.attr("rename")("columns"_a = renaming, "inplace"_a = true);
  const nb::list columns = with(features, label);
  nb::list encoded_columns = copied(categorical);
  if (contains(self.attr("categorical_columns"), label)) encoded_columns.append(label);

  const nb::object explained = encoded_rows(self, frame[columns], encoded_columns);
  const double first_label = to_double(explained[nb::make_tuple(0, -1)]);
  const nb::tuple key = nb::make_tuple(first_label, builtin("tuple")(columns));
  nb::object pool = prepared.attr("get")(key);
  if (pool.is_none()) {
    pool = candidates(self, columns, first_label);
    prepared[key] = pool;
  }
  const nb::object count = prototypes_sought(self);
  const auto [weights, positions, objectives] =
      unpack<3>(imported(kSelection, "HeuristicSetSelection")(explained, pool, "m"_a = count));
  nb::object prototypes =
      imported("pandas", "DataFrame")
          .attr("from_records")(nb::object(pool[positions]), "columns"_a = columns);
  prototypes["Weights"] = normalised_weights(weights, count);
  prototypes = prototypes.attr("sort_values")("by"_a = "Weights", "ascending"_a = false,
                                              "kind"_a = "stable");
  return format_explanation(self, prototypes, explained, encoded_columns, columns, response_type);
}

nb::dict evaluate_protodash(Self self, Any input_df) {
  return evaluate(self, input_df, nb::dict());
}

nb::object explain(Self self, Any data_row, Any index, const nb::dict& prepared) {
  return try_except([&]() -> nb::object { return evaluate(self, data_row, prepared); },
                    [&](Any error) -> nb::object {
                      print_traceback();
                      const nb::str message =
                          formatted("Unable to get prototype for index:{}.Reason:{}", index, error);
                      logger().attr("log_warning")(message);
                      nb::dict entry;
                      entry["error_msg"] = message;
                      return entry;
                    });
}

nb::object explain_row(Self self, Any data_row, Any index) {
  return explain(self, data_row, index, nb::dict());
}

nb::list explain_data(Self self, Any data) {
  nb::list result;
  const nb::object frame = tolvish("convert_to_pandas")(data);
  const nb::object prediction = config(self).attr("prediction_column");
  const nb::list columns = with(config(self).attr("features"), prediction);
  explainers::require_single_columns(frame, columns);
  const nb::object selected = read_numbers(frame[columns], columns, "data");
  const nb::dict prepared;
  if (truthy(self.attr("explain_row_wise"))) {
    const nb::object from_records = imported("pandas", "DataFrame").attr("from_records");
    std::int64_t index = 0;
    for (const Any row : selected.attr("values")) {
      check_signals();
      const nb::object one = from_records(list_of({nb::borrow(row)}), "columns"_a = columns);
      result.append(explain(self, one, nb::int_(index), prepared));
      ++index;
    }
    return result;
  }
  const nb::object predictions = selected[prediction];
  const nb::object labels = self.attr("class_labels");
  for (const Any value : predictions.attr("unique")()) {
    if (!contains(labels, value)) continue;
    const nb::object rows = selected[compare(predictions, Py_EQ, value)].attr("copy")();
    result.append(explain(self, rows, nb::none(), prepared));
  }
  return result;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(dramsel, m, "The prototype explainer of classification models.") {
  using namespace corvane;
  m.loads({"numpy", "pandas", "corvane.common.utils.constants", "corvane.common.utils.scrivlet",
           "corvane.metrics.explainability.entity.quellor",
           "corvane.metrics.explainability.explainers.vardelle", kSelection, kTolvish});
  m.attribute("logger", module_logger());
  m.define_class("Dramsel", "Explains predictions by weighted prototypes of the training data.",
                 {explainers::base_class()})
      .method("__init__", "Keeps the configuration and prepares the training data.",
              explainers::init_and_initialize, {"quellor"})
      .method("is_supported", "Whether the configuration is structured classification.",
              is_supported)
      .method("validate", "Refuses a configuration without training data or needed columns.",
              validate)
      .method("initialize", "Reads the parameters and encodes the training data.", initialize)
      .method("explain_data",
              "One prototype explanation per row, or per predicted class, of the data.",
              explain_data, {"data"})
      .method("explain_row", "The prototype explanation of one frame, or its error entry.",
              explain_row, {"data_row", {"index", nb::none()}})
      .method("evaluate_protodash", "Get prototypes for the input_df using the reference df",
              evaluate_protodash, {"input_df"});
}
