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

nb::object explain_data(Self self, Any data, Any model) {
  shap::require_single_columns(self, data);
  const auto [frame, predictions] = unpack<2>(prepare_data(self, data));
  shap::seed_numpy();
  const nb::object explainer = imported("shap", "TreeExplainer")(
      "model"_a = model, "feature_perturbation"_a = perturbation_of(self),
      "model_output"_a = self.attr("model_output"));
  const nb::object values = explainer.attr("shap_values")(
      "X"_a = frame, "y"_a = predictions, "tree_limit"_a = self.attr("tree_limit"),
      "approximate"_a = self.attr("approximate"),
      "check_additivity"_a = self.attr("check_additivity"));
  // A boosted binary classifier's one output is its margin, in log-odds; a tree model that answers
  // one raw value a row (a regressor of the labels) answers it in the probability's own scale.
  const nb::object tree_output = attribute_or(explainer.attr("model"), "tree_output", nb::none());
  const bool log_odds = tree_output.is_none() || equals(tree_output, nb::str("log_odds"));
  return shap::response(
      self, data, shap::every_class(self, values, explainer.attr("expected_value"), log_odds));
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
