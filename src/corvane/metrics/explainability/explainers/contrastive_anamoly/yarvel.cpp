// Utilities of likelihood compensation: anomaly scores, similarity weights, predictive uncertainty,
// one-hot conversion of categorical fields and a time-series plot.
//
// Each function loads the libraries it needs when it runs, so the module loads without them.
#include <cmath>
#include <numbers>

#include "bind/bind.hpp"
#include "kernels/anomaly/similarity.hpp"
#include "support/numeric/arrays.hpp"

namespace corvane {
namespace {

/// The model's predictions for `rows`, which must be one per row.
std::vector<double> predicted(Any model, Any rows, std::size_t count) {
  const ArrayView<double> values = numbers_of(model(rows), "The model's predictions");
  // The callers index this vector by their own row count, so a shorter answer would be read past
  // its end and a longer one would pair targets with the wrong rows.
  if (values.size() != count) {
    raise(PyExc_ValueError, "The model answered {} predictions for {} rows", values.size(), count);
  }
  // Copied out because the view is local to this function, while the callers go on reading the
  // numbers after it returns.
  return {values.values().begin(), values.values().end()};
}

// Scores each target by its squared error scaled by one shared deviation. That deviation is
// `sigma_yf` unless both training arrays are given, in which case the spread of the training
// residuals replaces it; one training array alone changes nothing.
nb::object anomaly_score(Any x, Any y, Any predict_proba, Any sigma_yf, Any x_train, Any y_train) {
  // Read before the training arrays are looked at, so `sigma_yf` must be a number even when the
  // training residuals go on to replace it.
  double sigma = number_of(sigma_yf, "sigma_yf");
  if (!x_train.is_none() && !y_train.is_none()) {
    const nb::object np = imported("numpy");
    const nb::object observed = numbers_of(y_train, "ytrain").object();
    const nb::object residuals = np.attr("subtract")(observed, predict_proba(x_train));
    // NumPy's default deviation is taken around the mean of the residuals and divides by their
    // count, so a constant bias of the model does not widen sigma: residuals 1 and 3 give 1, not
    // the root mean square of about 2.24.
    sigma = to_double(np.attr("std")(residuals));
  }
  const double variance = sigma * sigma;
  // The part of the Gaussian log-density that no error changes, computed once for the whole loop.
  // With sigma 1 it is about -0.919.
  const double constant = -0.5 * std::log(2.0 * std::numbers::pi) - 0.5 * std::log(variance);
  const ArrayView<double> targets = numbers_of(y, "y");
  const std::vector<double> fitted = predicted(predict_proba, x, targets.size());
  std::vector<double> scores(targets.size());
  for (std::size_t n = 0; n < scores.size(); ++n) {
    const double error = targets.values()[n] - fitted[n];
    // With sigma 1 and an error of 2 the score is 0.919 + 2 = 2.919. A score may be negative,
    // since a density can exceed 1: sigma 0.1 and no error give about -1.384. So zero is not the
    // lower bound.
    scores[n] = -1.0 * (constant + -(error * error) / (2.0 * variance));
  }
  return new_vector(scores);
}

// The type is tested first, so `ndim` is asked of arrays alone; a list or a data frame is simply
// refused.
bool has_rank(Any value, std::int64_t rank) {
  return is_instance(value, imported("numpy", "ndarray")) && to_integer(value.attr("ndim")) == rank;
}

// The ranks are checked before the shapes, because the later tests read `shape[1]`, which a
// one-dimensional array lacks. Wrong kinds raise a `TypeError`, mismatched sizes a `ValueError`.
void verify_input_quantify_uncertainty(Any x_test, Any x_train, Any y_train) {
  if (!has_rank(x_test, 2)) raise(PyExc_TypeError, "Xtest must be a 2D ndarray");
  if (!has_rank(x_train, 2)) raise(PyExc_TypeError, "Xtrain must be a 2D ndarray");
  if (!has_rank(y_train, 1)) raise(PyExc_TypeError, "ytrain must be a 1D ndarray");
  if (!equals(builtin("len")(y_train), x_train.attr("shape")[0])) {
    raise(PyExc_ValueError, "len(ytrain) must be Xtrain.shape[0]");
  }
  if (!equals(x_test.attr("shape")[1], x_train.attr("shape")[1])) {
    raise(PyExc_ValueError, "Xtest.shape[1] must be Xtrain.shape[1]");
  }
}

// The match is exact and case-sensitive. Another name, or a value that is not a string, falls
// through to the one `ValueError` at the end.
kernels::SimilarityKernel kernel_named(Any kernel) {
  if (nb::isinstance<nb::str>(kernel)) {
    const std::string name = to_utf8(kernel);
    if (name == "t") return kernels::SimilarityKernel::student_t;
    if (name == "gauss") return kernels::SimilarityKernel::gauss;
    if (name == "uniform") return kernels::SimilarityKernel::uniform;
  }
  raise(PyExc_ValueError, "{}: undefined", text_of(kernel));
}

// The common last step of both weight functions: it settles the parameters and shapes the result
// with one row per record of `x` and one column per record of `reference`.
nb::object weights(const ArrayView<double>& x, const ArrayView<double>& reference, Any eta,
                   Any kernel, Any deg_freedom, bool zero_diagonal) {
  if (x.extent(1) != reference.extent(1)) {
    raise(PyExc_ValueError, "The records have {} columns and the reference records {}", x.extent(1),
          reference.extent(1));
  }
  // `deg_freedom` is read whatever the kernel, so it must be a number for "gauss" and "uniform"
  // too.
  const kernels::SimilaritySettings settings{number_of(eta, "eta"), kernel_named(kernel),
                                             number_of(deg_freedom, "deg_freedom"), zero_diagonal};
  return new_matrix(kernels::similarity_weights(matrix_of(x), matrix_of(reference), settings),
                    x.extent(0), reference.extent(0));
}

nb::object normalized_similarity_weight_one(Any x, Any eta, Any kernel, Any deg_freedom,
                                            bool zero_diagonal) {
  const ArrayView<double> records = numbers_of(x, 2, "X");
  // The same view stands on both sides, so entry (i, i) is a record's weight against itself, which
  // is what `zero_diagonal` refers to.
  return weights(records, records, eta, kernel, deg_freedom, zero_diagonal);
}

nb::object normalized_similarity_weight_two(Any x, Any x_train, Any eta, Any kernel,
                                            Any deg_freedom, Any zero_diagonal) {
  const ArrayView<double> records = numbers_of(x, 2, "X");
  const ArrayView<double> reference = numbers_of(x_train, 2, "Xtrain");
  // Only a matrix compared with an exact copy of itself has a diagonal of self-weights.
  const bool zero =
      kernels::identical(matrix_of(records), matrix_of(reference)) && truthy(zero_diagonal);
  // `zero_diagonal` is thus a request, not a command: if `X` holds only two of the five records of
  // `Xtrain`, the matrices differ and those two keep the weights against their own copies.
  return weights(records, reference, eta, kernel, deg_freedom, zero);
}

nb::object normalized_similarity_weight(Any x, Any x_train, Any eta, Any kernel, Any deg_freedom,
                                        Any zero_diagonal) {
  if (x_train.is_none()) {
    return normalized_similarity_weight_one(x, eta, kernel, deg_freedom, truthy(zero_diagonal));
  }
  return normalized_similarity_weight_two(x, x_train, eta, kernel, deg_freedom, zero_diagonal);
}

// Each test row's variance blends a prior, set by `bb0`, `bb1` and `a0`, with the squared training
// residuals averaged by similarity to that row. The model is called on the training rows only; the
// test rows enter through the weights alone.
nb::object quantify_uncertainty(Any predict_proba, Any x_test, Any x_train, Any y_train, Any bb0,
                                Any bb1, Any a0, Any kernel, Any eta, Any deg_freedom) {
  verify_input_quantify_uncertainty(x_test, x_train, y_train);
  const bool automatic = nb::isinstance<nb::str>(a0) && to_utf8(a0) == "auto";
  const double base = number_of(bb0, "bb0");
  const double spread = number_of(bb1, "bb1");
  // With "auto" the later divisor, `shape - 1`, becomes 0.5 * (1 + bb1), which cancels the factor
  // on the weighted residuals. A number given for `a0` must exceed 0.5 to keep that divisor
  // positive.
  const double shape = (automatic ? 1.0 + 0.5 * spread : number_of(a0, "a0")) + 0.5;
  // The diagonal is zeroed so that, when the test rows are the training rows themselves, a row's
  // own residual does not enter its uncertainty.
  const ArrayView<double> similarity(
      normalized_similarity_weight(x_test, x_train, eta, kernel, deg_freedom, nb::bool_(true)));
  const ArrayView<double> targets = numbers_of(y_train, "ytrain");
  const std::vector<double> fitted = predicted(predict_proba, x_train, targets.size());
  const std::size_t train = targets.size();
  const std::size_t test = similarity.extent(0);
  std::vector<double> deviations(test);
  for (std::size_t n = 0; n < test; ++n) {
    double weighted = 0.0;
    for (std::size_t i = 0; i < train; ++i) {
      const double residual = targets.values()[i] - fitted[i];
      // The weights lie row by row, `train` to a test row. The earlier check that `ytrain` and
      // `Xtrain` have equal lengths is what makes `train` the right stride here.
      weighted += similarity.values()[n * train + i] * (residual * residual);
    }
    const double scale = base + (0.5 * (1.0 + spread)) * weighted;
    // With the defaults (bb0 0.1, bb1 0, shape 1.5) and a weighted residual of 0.04, scale is 0.1
    // + 0.5 * 0.04 = 0.12, and the deviation is sqrt(0.12 / 0.5), about 0.49. Even with perfect
    // training predictions `bb0` leaves about 0.447.
    deviations[n] = std::sqrt(scale / (shape - 1.0));
  }
  return new_vector(deviations);
}

nb::object convert_nonnumerical_categoricals(Any x0, Any dtype) {
  const auto [rows, cols] = unpack<2>(x0.attr("shape"));
  const nb::object pandas = imported("pandas");
  const nb::object frame =
      is_instance(x0, pandas.attr("DataFrame")) ? nb::borrow(x0) : pandas.attr("DataFrame")(x0);
  // Copied so that the result is separate from the caller's frame. The numeric columns come first
  // and indicator blocks are appended after them, so the input's column order is not kept.
  nb::object result = frame.attr("_get_numeric_data")().attr("copy")();
  const nb::object numeric = builtin("set")(result.attr("columns"));
  for (const nb::object& name : elements(frame.attr("columns"))) {
    if (contains(numeric, name)) continue;
    const nb::object column = frame[name];
    const nb::object converted = pandas.attr("to_numeric")(column, "errors"_a = "coerce");
    if (!truthy(converted.attr("isna")().attr("any")())) continue;
    const std::int64_t cardinality = to_integer(column.attr("nunique")());
    // `cols` stays the input's column count, however many indicators were already added. With 100
    // rows and 5 columns, 94 distinct values pass and 95 are dropped. Missing values are not
    // counted by `nunique`.
    if (cardinality + to_integer(cols) >= to_integer(rows)) {
      imported("warnings", "warn")(formatted("{} dropped: cardinality too large", name));
      continue;
    }
    // A column `colour` holding red and blue becomes `colour_blue` and `colour_red`. A missing
    // value gets no column of its own, only a row of zeros.
    nb::object block = pandas.attr("get_dummies")(column, "prefix"_a = name, "prefix_sep"_a = "_",
                                                  "dtype"_a = dtype);
    const nb::object missing = column.attr("isna")();
    if (truthy(missing.attr("any")())) {
      // NaN needs a floating type, so in a column with gaps the block becomes float64 whatever
      // `dtype` asks for. The gaps are then set to NaN across the block, lest their zeros read as
      // "none of these categories".
      block = block.attr("astype")("float64");
      block.attr("loc")[nb::make_tuple(missing, nb::slice(nb::none(), nb::none(), nb::none()))] =
          imported("numpy", "nan");
    }
    result = pandas.attr("concat")(list_of({result, block}), "axis"_a = 1);
  }
  return result;
}

nb::tuple plot_timeseries(Any ts, Any y_observed, Any y_predicted, Any band, Any figsize,
                          Any label_observed, Any label_predicted, Any xlim, Any ylim,
                          Any fontsize_ylabel, Any fontsize_legend, Any fontsize_title,
                          Any fontsize_xtick, Any fontsize_ytick, Any label_y, Any label_title,
                          Any linewidth_observed, Any linewidth_predicted) {
  const nb::object pyplot = imported("matplotlib.pyplot");
  // This changes matplotlib's defaults for the whole process, so later plots take the style too.
  // It comes before the figure is created so that this one does as well.
  imported("seaborn").attr("set")();
  const auto [fig, ax] = unpack<2>(pyplot.attr("subplots")("figsize"_a = figsize));
  ax.attr("set_ylabel")(label_y, "fontsize"_a = fontsize_ylabel, "fontname"_a = "Arial");
  if (!xlim.is_none()) ax.attr("set_xlim")(xlim[0], xlim[1]);
  if (!ylim.is_none()) ax.attr("set_ylim")(ylim[0], ylim[1]);
  ax.attr("plot")(ts, y_observed, "color"_a = "black", "linestyle"_a = "solid",
                  "linewidth"_a = linewidth_observed, "label"_a = label_observed);
  // A band needs a prediction to surround. The arithmetic is Python's own, so `band` may be one
  // number or an array matching the prediction: a prediction of 10 with a band of 2 shades 8 to
  // 12.
  if (!band.is_none()) {
    // The band surrounds the prediction, not the observed series.
    const nb::object lower = checked(PyNumber_Subtract(y_predicted.ptr(), band.ptr()));
    const nb::object upper = checked(PyNumber_Add(band.ptr(), y_predicted.ptr()));
    ax.attr("fill_between")("x"_a = ts, "y1"_a = lower, "y2"_a = upper, "alpha"_a = 0.2,
                            "color"_a = "red");
  }
  if (!y_predicted.is_none()) {
    ax.attr("plot")(ts, y_predicted, "color"_a = "red", "linestyle"_a = "solid",
                    "linewidth"_a = linewidth_predicted, "label"_a = label_predicted);
  }
  // The legend gathers the labels of what is already drawn, so it must follow the plots. The band
  // carries no label and gets no entry.
  ax.attr("legend")("fontsize"_a = fontsize_legend);
  ax.attr("set_title")(label_title, "fontsize"_a = fontsize_title);
  ax.attr("tick_params")("axis"_a = "x", "labelsize"_a = fontsize_xtick);
  ax.attr("tick_params")("axis"_a = "y", "labelsize"_a = fontsize_ytick);
  // The layout is fitted to the labels, title and tick sizes as they stand, so it comes after they
  // are set.
  fig.attr("tight_layout")();
  fig.attr("autofmt_xdate")();
  // The figure is neither shown nor closed here; that is left to the caller, as pyplot keeps it
  // open until it is closed.
  return nb::make_tuple(fig, ax);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(yarvel, m,
               "Utilities of likelihood compensation; nothing in the system calls them.") {
  using namespace corvane;
  m.function(
      "anomaly_score",
      "The negative log-likelihood of each observed target under a Gaussian around the "
      "model's prediction.",
      anomaly_score,
      {"X", "y", "predict_proba", {"sigma_yf", 1}, {"Xtrain", nb::none()}, {"ytrain", nb::none()}});
  m.function("verify_input_quantify_uncertainty", "Checks the arrays of `quantify_uncertainty`.",
             verify_input_quantify_uncertainty, {"Xtest", "Xtrain", "ytrain"});
  m.function("normalized_similarity_weight",
             "Row-normalised kernel weights of `X` against `Xtrain`, or against itself.",
             normalized_similarity_weight,
             {"X",
              {"Xtrain", nb::none()},
              {"eta", 1},
              {"kernel", "t"},
              {"deg_freedom", 3},
              {"zero_diagonal", true}});
  m.function(
      "normalized_similarity_weight_two",
      "Row-normalised kernel weights of the records of `X` against those of `Xtrain`.",
      normalized_similarity_weight_two,
      {"X", "Xtrain", {"eta", 1}, {"kernel", "t"}, {"deg_freedom", 3}, {"zero_diagonal", true}});
  m.function("normalized_similarity_weight_one",
             "Row-normalised kernel weights of the records of `X` against each other.",
             normalized_similarity_weight_one,
             {"X", {"eta", 1}, {"kernel", "t"}, {"deg_freedom", 3}, {"zero_diagonal", true}});
  m.function("quantify_uncertainty",
             "The predictive standard deviation at each test row, from kernel-weighted squared "
             "training residuals.",
             quantify_uncertainty,
             {"predict_proba",
              "Xtest",
              "Xtrain",
              "ytrain",
              {"bb0", 0.1},
              {"bb1", 0},
              {"a0", "auto"},
              {"kernel", "t"},
              {"eta", 1},
              {"deg_freedom", 3}});
  m.function("convert_nonnumerical_categoricals",
             "Replaces each categorical column by indicator columns; one with too many values is "
             "dropped with a warning.",
             convert_nonnumerical_categoricals, {"X0", {"dtype", "float64"}});
  // Only `ts` and `yN` are required. The two limits default to none, which leaves matplotlib to
  // choose the axis ranges.
  m.function("plot_timeseries",
             "Draws the observed series, and optionally the prediction with a band of one "
             "deviation around it; answers (figure, axes).",
             plot_timeseries,
             {"ts",
              "yN",
              {"ypred", nb::none()},
              {"band", nb::none()},
              {"figsize", nb::make_tuple(12, 4)},
              {"label_yN", "acutual"},
              {"label_ypred", "prediction"},
              {"xlim", nb::none()},
              {"ylim", nb::none()},
              {"fontsize_ylabel", 20},
              {"fontsize_legend", 20},
              {"fontsize_title", 20},
              {"fontsize_xtick", 16},
              {"fontsize_ytick", 16},
              {"label_y", "y"},
              {"label_title", ""},
              {"linewidth_yN", 2},
              {"linewidth_ypred", 1}});
}
