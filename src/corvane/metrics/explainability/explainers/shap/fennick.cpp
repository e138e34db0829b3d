// The tree SHAP explainer: explains rows of structured data for a tree model handed in by the
// caller, from the model's own trees alone.
//
// No background data is ever handed to the library, so its interventional method cannot run: the
// default "interventional" is the library's path-dependent method, which needs none.
//
// Spark's tree models are read by the library node by node through the JVM, and it follows only
// splits by a threshold; it cannot score rows with them, so it checks nothing of what it answers
// for them. A Spark model is therefore refused unless the library reads it whole (a fitted tree
// model as wide as the configured features that splits none by category), and its rows are
// handed over so that every row takes the path that Spark's own scoring takes (see `spark_rows`):
// each row then adds up to Spark's output for it, which is what the library's check would have
// ensured.
#include "kernels/shap/spark_splits.hpp"
#include "support/shap/explainer.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {
namespace {

void initialize(Self self) {
  const nb::object block = shap::read_parameters(self);
  for (const char* name :
       {"model_output", "feature_perturbation", "tree_limit", "approximate", "check_additivity"}) {
    nb::setattr(self, name, shap::entry(block, name));
  }
}

Class::Rule unless_set(const char* fallback) {
  return [fallback](Self /*self*/, Any value) -> nb::object {
    return truthy(value) ? nb::borrow(value) : nb::str(fallback);
  };
}

Class::Rule truth_or(bool fallback) {
  return [fallback](Self /*self*/, Any value) -> nb::object {
    return nb::bool_(value.is_none() ? fallback : truthy(value));
  };
}

/// The feature columns, categorical ones as pandas categories, and the predictions. The caller's
/// frame keeps its types: later metrics of the same evaluation read it too.
nb::tuple prepare_data(Self self, Any data) {
  const nb::object config = self.attr("config");
  const nb::object features = config.attr("features");
  nb::object frame = data[features];
  nb::dict categories;
  for (const Any name : config.attr("categorical_features")) {
    if (!contains(data, name)) raise(nb::handle(PyExc_KeyError)(name));
    if (contains(features, name)) categories[name] = "category";
  }
  if (nb::len(categories) > 0) frame = frame.attr("astype")(categories);
  const nb::object prediction = config.attr("prediction_column");
  return nb::make_tuple(frame, truthy(prediction) ? nb::object(data[prediction]) : nb::none());
}

/// The library reads `y` only to explain the loss ("log_loss"), and reads it as numbers; every
/// other output reads nothing of it, and a prediction of texts would fail its conversion. The
/// response takes the prediction from the rows, in its own kind.
nb::object labels_read(Self self, Any predictions) {
  return equals(self.attr("model_output"), nb::str("log_loss")) ? nb::borrow(predictions)
                                                                : nb::none();
}

nb::object perturbation_of(Self self) {
  const nb::object configured = self.attr("feature_perturbation");
  return equals(configured, nb::str("interventional")) ? nb::str("tree_path_dependent")
                                                       : configured;
}

/// The first of the tree libraries among the classes that `model`'s class derives from, so that a
/// caller's own subclass is read as its library's; none for a model of another library.
std::optional<kernels::Fitter> fitter_of(Any model) {
  for (const Any kind : model.attr("__class__").attr("__mro__")) {
    const std::string module = to_utf8(attribute_or(kind, "__module__", nb::str("")));
    const std::string_view library = std::string_view(module).substr(0, module.find('.'));
    if (library == "lightgbm") return kernels::Fitter::lightgbm;
    if (library == "xgboost") return kernels::Fitter::xgboost;
    if (library == "sklearn") return kernels::Fitter::scikit_learn;
    if (library == "pyspark") return kernels::Fitter::spark;
  }
  return std::nullopt;
}

/// What the one raw output of a model that `fitter` fitted is, by the objective it records.
shap::ModelOutput recorded_output(kernels::Fitter fitter, Any objective) {
  if (!nb::isinstance<nb::str>(objective)) return {kernels::OneOutput::other, ""};
  return {kernels::one_output_of(fitter, to_utf8(objective)),
          to_utf8(formatted("its raw score under the objective {!r}", objective))};
}

shap::ModelOutput lightgbm_output(Any model) {
  // The dump of one iteration names the objective as the booster knows it, aliases resolved; a
  // booster fitted with a function of the caller's names none.
  const nb::object booster = attribute_or(model, "booster_", model);
  const nb::object objective =
      booster.attr("dump_model")("num_iteration"_a = 1).attr("get")("objective");
  if (objective.is_none()) {
    return {kernels::OneOutput::other,
            "its raw score under an objective of the caller's, which the booster does not name"};
  }
  return recorded_output(kernels::Fitter::lightgbm, objective);
}

shap::ModelOutput xgboost_output(Any model) {
  // The configuration names the objective. A booster of the library's training function fitted
  // with a function of the caller's (`obj=`) records the objective its parameters name, and keeps
  // nothing that tells of the function: it is read as that objective.
  const nb::object booster =
      has_attribute(model, "get_booster") ? model.attr("get_booster")() : nb::borrow(model);
  const nb::object config = imported("json", "loads")(booster.attr("save_config")());
  const nb::object objective = config["learner"]["objective"]["name"];
  return recorded_output(kernels::Fitter::xgboost, objective);
}

/// Boosted trees name their loss and are read by it. Trees and forests of regression name none:
/// their leaves hold means (or medians) of the labels, whatever their criterion, so those of
/// `regressors` are in the labels' scale; any other model is not known.
shap::ModelOutput by_loss(kernels::Fitter fitter, Any model, Any loss, Any regressors) {
  if (nb::isinstance<nb::str>(loss)) return recorded_output(fitter, loss);
  if (is_instance(model, regressors)) {
    return {kernels::OneOutput::label_scale,
            to_utf8(formatted("its prediction as a regressor of kind {!r}",
                              model.attr("__class__").attr("__name__")))};
  }
  return {kernels::OneOutput::other, ""};
}

shap::ModelOutput scikit_learn_output(Any model) {
  return by_loss(kernels::Fitter::scikit_learn, model, attribute_or(model, "loss", nb::none()),
                 nb::make_tuple(imported("sklearn.tree", "DecisionTreeRegressor"),
                                imported("sklearn.ensemble", "RandomForestRegressor"),
                                imported("sklearn.ensemble", "ExtraTreesRegressor")));
}

shap::ModelOutput spark_output(Any model) {
  const nb::object loss =
      has_attribute(model, "getLossType") ? model.attr("getLossType")() : nb::none();
  return by_loss(kernels::Fitter::spark, model, loss,
                 nb::make_tuple(imported("pyspark.ml.regression", "DecisionTreeRegressionModel"),
                                imported("pyspark.ml.regression", "RandomForestRegressionModel")));
}

shap::ModelOutput recorded_by(kernels::Fitter fitter, Any model) {
  switch (fitter) {
    case kernels::Fitter::lightgbm:
      return lightgbm_output(model);
    case kernels::Fitter::xgboost:
      return xgboost_output(model);
    case kernels::Fitter::spark:
      return spark_output(model);
    case kernels::Fitter::scikit_learn:
      break;
  }
  return scikit_learn_output(model);
}

/// What the one output that the library explained is, and the words that name it. Under
/// "probability" it is the probability itself; raw, it is what the objective that the model records
/// makes of it, read only for the models whose objectives are known (see
/// kernels/shap/one_output.hpp). Every other model, and a model fitted with a function of the
/// caller's, is refused by its kind or the function's name.
shap::ModelOutput output_of(Any explainer, Any model) {
  const std::string explained = to_utf8(explainer.attr("model").attr("model_output"));
  const std::string name = to_utf8(formatted("its {!r}", explained));
  if (explained == "probability" || explained == "probability_doubled") {
    return {kernels::OneOutput::label_scale, name};
  }
  if (explained != "raw") return {kernels::OneOutput::other, name};
  // The estimators of XGBoost and LightGBM keep the caller's function; XGBoost's booster then
  // records an objective of its own that the function never was.
  const nb::object function = attribute_or(model, "objective", nb::none());
  if (truthy(builtin("callable")(function))) {
    const nb::object name = attribute_or(function, "__qualname__", builtin("repr")(function));
    return {kernels::OneOutput::other,
            to_utf8(formatted("its raw score under the objective function {!r}", name))};
  }
  const std::optional<kernels::Fitter> fitter = fitter_of(model);
  shap::ModelOutput output = fitter ? recorded_by(*fitter, model) : shap::ModelOutput{};
  if (output.kind == kernels::OneOutput::other && output.name.empty()) {
    output.name =
        to_utf8(formatted("its raw score as a model of kind {!r} without a known objective",
                          model.attr("__class__").attr("__name__")));
  }
  return output;
}

// ----- Spark's tree models ----------------------------------------------------------------------

/// The fitted tree models of Spark that the library reads.
constexpr std::array<std::pair<const char*, const char*>, 6> kSparkTrees = {{
    {"pyspark.ml.classification", "DecisionTreeClassificationModel"},
    {"pyspark.ml.classification", "RandomForestClassificationModel"},
    {"pyspark.ml.classification", "GBTClassificationModel"},
    {"pyspark.ml.regression", "DecisionTreeRegressionModel"},
    {"pyspark.ml.regression", "RandomForestRegressionModel"},
    {"pyspark.ml.regression", "GBTRegressionModel"},
}};

bool is_spark_tree(Any model) {
  for (const auto& [module, kind] : kSparkTrees) {
    if (is_instance(model, imported(module, kind))) return true;
  }
  return false;
}

/// The configured names of the features at `indices` of the model's vector, which the library
/// reads in the order of the configured features; an index beyond them is named as a position.
nb::list feature_names_at(Any features, const std::vector<std::size_t>& indices) {
  const nb::list configured = nb::borrow<nb::list>(builtin("list")(features));
  nb::list names;
  for (const std::size_t index : indices) {
    if (index < configured.size()) {
      names.append(configured[index]);
    } else {
      names.append(formatted("position {}", index));
    }
  }
  return names;
}

/// Where the last tree model of a fitted Spark pipeline stands, as the Python that reaches it from
/// `path`, looking into the pipelines among its stages too; none where no stage is one.
std::optional<std::string> tree_stage_path(Any pipeline, const std::string& path) {
  const nb::object pipelines = imported("pyspark.ml", "PipelineModel");
  const nb::list stages = nb::borrow<nb::list>(builtin("list")(pipeline.attr("stages")));
  for (std::size_t position = stages.size(); position-- > 0;) {
    std::string reached = path + ".stages[" + std::to_string(position) + "]";
    if (is_spark_tree(stages[position])) return reached;
    if (is_instance(stages[position], pipelines)) {
      if (std::optional<std::string> inner = tree_stage_path(stages[position], reached)) {
        return inner;
      }
    }
  }
  return std::nullopt;
}

/// A pipeline holds its stages in Python and no tree itself; what it holds says what to give.
[[noreturn]] void refuse_spark_pipeline(Any model) {
  const std::optional<std::string> path = tree_stage_path(model, "model");
  if (!path) {
    raise(PyExc_TypeError,
          "The model is a fitted PipelineModel, none of whose stages is a tree model that tree "
          "SHAP explains: give a fitted decision tree, random forest or gradient-boosted trees "
          "model of pyspark.ml.classification or pyspark.ml.regression, or explain the pipeline "
          "with the \"kernel\" algorithm and a scoring function of it");
  }
  raise(PyExc_TypeError,
        "The model is a fitted PipelineModel, which tree SHAP does not explain: give its fitted "
        "tree stage (`{}`) as `model`, with feature columns that hold the values of that stage's "
        "feature vector, in its order",
        *path);
}

/// Refuses what the library cannot read whole as a Spark tree model: a pipeline, any other Spark
/// stage, a tree model of another number of features than the configured ones, and one that
/// splits some feature by category (a feature of nominal or binary attributes: Spark's indexers
/// and one-hot encoder give them), which the library does not follow. The model's text is read
/// afresh on every call: a fitted model carries its estimator's uid, so a reading kept by uid
/// would answer for every fit of that estimator.
void require_spark_tree(Self self, Any model) {
  if (is_instance(model, imported("pyspark.ml", "PipelineModel"))) refuse_spark_pipeline(model);
  if (!is_spark_tree(model)) {
    raise(PyExc_TypeError,
          "Spark's {} is not a tree model that tree SHAP explains: give a fitted decision tree, "
          "random forest or gradient-boosted trees model of pyspark.ml.classification or "
          "pyspark.ml.regression",
          kind_name(model));
  }
  // The library reads a row's features by the model's positions, past the row's end where the
  // row is shorter, and checks nothing of a Spark model's sums that would tell.
  const nb::object features = self.attr("config").attr("features");
  const nb::object width = model.attr("numFeatures");
  if (!equals(width, nb::int_(nb::len(features)))) {
    raise(PyExc_ValueError,
          "The Spark model {} ({}) reads a feature vector of {} features, and {} feature columns "
          "are configured: configure the columns of its feature vector, in its order",
          kind_name(model), model.attr("uid"), width, nb::len(features));
  }
  const kernels::SplitReading splits = kernels::read_splits(to_utf8(model.attr("toDebugString")));
  if (!splits.unread.empty()) {
    raise(PyExc_ValueError,
          "The Spark model {} ({}) writes a split that tree SHAP cannot read, {!r}: it follows a "
          "Spark model only where each split is by a threshold or by a set of categories",
          kind_name(model), model.attr("uid"), nb::str(splits.unread.data(), splits.unread.size()));
  }
  if (splits.by_category.empty()) return;
  raise(PyExc_ValueError,
        "The Spark model {} ({}) splits the features {} by category, which tree SHAP cannot "
        "follow: Spark splits so a feature of nominal or binary attributes, as the outputs of "
        "StringIndexer, VectorIndexer and OneHotEncoder carry. Fit the model on a feature vector "
        "whose features carry no such attributes: numbers, or one-hot indicators as numeric "
        "columns of your own (a column computed from an indexed one, such as `plan_index + 0`, "
        "carries none)",
        kind_name(model), model.attr("uid"), feature_names_at(features, splits.by_category));
}

/// The rows as the library must route them through a Spark tree. Spark sends a row left where
/// its feature is at most the threshold, so a missing feature (NaN, which is at most nothing)
/// goes right at every split; the library sends a missing value to the default child, which for
/// a Spark tree it takes to be the left one. An infinity goes right in both, as Spark's NaN does.
nb::object spark_rows(Any frame) {
  return frame.attr("astype")("float64").attr("fillna")(std::numeric_limits<double>::infinity());
}

/// A scikit-learn pipeline transforms the rows before its final step scores them, and the library
/// reads no pipeline: it would only say that it does not support the kind.
void refuse_scikit_learn_pipeline(Any model) {
  if (!is_instance(model, imported("sklearn.pipeline", "Pipeline"))) return;
  raise(PyExc_TypeError,
        "The model is a scikit-learn Pipeline, which tree SHAP does not explain: where its final "
        "step, a {}, is a tree model, give it (`model[-1]`) as `model` with the rows as the steps "
        "before it transform them (`model[:-1].transform(rows)`), or explain the whole pipeline "
        "with the \"kernel\" algorithm and a scoring function of it",
        kind_name(model.attr("steps")[nb::int_(-1)][nb::int_(1)]));
}

nb::object explain_data(Self self, Any data, Any model) {
  shap::require_single_columns(self, data);
  const std::optional<kernels::Fitter> fitter = fitter_of(model);
  const bool spark = fitter == kernels::Fitter::spark;
  if (spark) require_spark_tree(self, model);
  if (fitter == kernels::Fitter::scikit_learn) refuse_scikit_learn_pipeline(model);
  const auto [frame, predictions] = unpack<2>(prepare_data(self, data));
  // Tree SHAP draws nothing, so it leaves NumPy's process-wide generator alone.
  const nb::object explainer = imported("shap", "TreeExplainer")(
      "model"_a = model, "feature_perturbation"_a = perturbation_of(self),
      "model_output"_a = self.attr("model_output"));
  const nb::object values = explainer.attr("shap_values")(
      "X"_a = spark ? spark_rows(frame) : frame, "y"_a = labels_read(self, predictions),
      "tree_limit"_a = self.attr("tree_limit"), "approximate"_a = self.attr("approximate"),
      // The library cannot check a Spark model, and says so in a warning whenever asked to.
      "check_additivity"_a =
          spark ? nb::object(nb::bool_(false)) : nb::object(self.attr("check_additivity")));
  return shap::response(self, data,
                        shap::every_class(self, values, explainer.attr("expected_value"),
                                          [&] { return output_of(explainer, model); }));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(fennick, m, "The tree SHAP explainer.") {
  using namespace corvane;
  shap::load_dependencies(m);
  Class fennick = shap::define_explainer(m, "Fennick",
                                         "Explains structured rows by tree SHAP for a tree model.",
                                         "Reads the SHAP parameter block.", initialize);
  fennick
      .setting("model_output", "What the explained output is; \"raw\" unless configured.",
               unless_set("raw"))
      .setting("feature_perturbation",
               "How features are left out; \"interventional\" unless configured.",
               unless_set("interventional"))
      .setting("approximate", "Whether the library's fast approximation is used; false by default.",
               truth_or(false))
      .setting("check_additivity", "Whether the library checks the values add up; true by default.",
               truth_or(true));
  shap::finish_explainer(fennick, "The SHAP response of the rows for the tree model.", explain_data,
                         {"data", "model"});
}
