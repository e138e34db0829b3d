// The tree SHAP explainer: explains rows of structured data for a tree model handed in by the
// caller, from the model's own trees alone.
//
// No background data is ever handed to the library, so its interventional method cannot run: the
// default "interventional" is the library's path-dependent method, which needs none.
#include "support/shap/explainer.hpp"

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

nb::object perturbation_of(Self self) {
  const nb::object configured = self.attr("feature_perturbation");
  return equals(configured, nb::str("interventional")) ? nb::str("tree_path_dependent")
                                                       : configured;
}

/// The name of the objective or loss that `model` was fitted with, or none when it has none by
/// name. The library's own reading of it misses the aliases and half of the objectives.
nb::object objective_of(Any model) {
  const std::string library = to_utf8(model.attr("__class__").attr("__module__"));
  if (library.starts_with("lightgbm")) {
    // The dump of one iteration names the objective as the booster knows it, aliases resolved; a
    // booster fitted with a function of the caller's names none.
    const nb::object booster = attribute_or(model, "booster_", model);
    return booster.attr("dump_model")("num_iteration"_a = 1).attr("get")("objective");
  }
  if (library.starts_with("xgboost")) {
    const nb::object booster =
        has_attribute(model, "get_booster") ? model.attr("get_booster")() : nb::borrow(model);
    const nb::object config = imported("json", "loads")(booster.attr("save_config")());
    return config["learner"]["objective"]["name"];
  }
  const nb::object loss = attribute_or(model, "loss", nb::none());
  return nb::isinstance<nb::str>(loss) ? loss : nb::none();
}

/// What the one output that the library explained is. Under "probability" it is the probability
/// itself; raw, it is what the objective makes of it. A model without an objective by name (a
/// forest or a tree) answers what the library reads in its leaves: the mean of its labels, or the
/// probability; the library names log-odds only for models it knows to answer them.
shap::ModelOutput output_of(Any explainer, Any model) {
  const std::string explained = to_utf8(explainer.attr("model").attr("model_output"));
  if (explained == "probability" || explained == "probability_doubled") {
    return {kernels::OneOutput::label_scale, ""};
  }
  if (explained != "raw") {
    return {kernels::OneOutput::other, to_utf8(formatted("its {!r}", explained))};
  }
  const nb::object objective = objective_of(model);
  if (objective.is_none()) {
    const nb::object leaves = attribute_or(explainer.attr("model"), "tree_output", nb::none());
    if (equals(leaves, nb::str("log_odds"))) return {kernels::OneOutput::log_odds, ""};
    if (equals(leaves, nb::str("raw_value")) || equals(leaves, nb::str("probability"))) {
      return {kernels::OneOutput::label_scale, ""};
    }
    return {kernels::OneOutput::other, "its raw score under an objective of no known name"};
  }
  return {kernels::one_output_of(to_utf8(objective)),
          to_utf8(formatted("its raw score under the objective {!r}", objective))};
}

nb::object explain_data(Self self, Any data, Any model) {
  shap::require_single_columns(self, data);
  const auto [frame, predictions] = unpack<2>(prepare_data(self, data));
  // Tree SHAP draws nothing, so it leaves NumPy's process-wide generator, and the lock that kernel
  // explanations hold on it, alone.
  const nb::object explainer = imported("shap", "TreeExplainer")(
      "model"_a = model, "feature_perturbation"_a = perturbation_of(self),
      "model_output"_a = self.attr("model_output"));
  const nb::object values = explainer.attr("shap_values")(
      "X"_a = frame, "y"_a = predictions, "tree_limit"_a = self.attr("tree_limit"),
      "approximate"_a = self.attr("approximate"),
      "check_additivity"_a = self.attr("check_additivity"));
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
