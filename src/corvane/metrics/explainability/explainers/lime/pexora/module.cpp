// The LIME explainer of image transactions: one LIME run per row, over a segmentation chosen for
// the row's image, answered with the weighted segments and outcome pictures of two predictions.
#include "corvane/metrics/explainability/explainers/lime/pexora/pexora.hpp"
#include "support/explainers/explainer.hpp"
#include "support/lime/explainer.hpp"

namespace corvane::pexora {
namespace {

nb::object entity(const char* name) {
  return imported("corvane.metrics.explainability.entity.drammock", name);
}

// Both none values stand until scoring_fn has scored a first batch; get_label and get_others_label
// test for them and fall back to other answers. While is3d is false, scoring_fn passes the model
// one channel of LIME's images.
void init(Self self, Any quellor) {
  explainers::init_base(self, quellor);
  self.attr("is3d") = false;
  self.attr("possible_predictions") = nb::none();
  self.attr("label_map") = nb::none();
}

bool is_supported(Self self) { return lime::supports(self, "IMAGE"); }

void initialize(Self self) {
  const nb::object config = self.attr("config");
  self.attr("feature") = lime::single_feature(config);
  const nb::object block = lime::parameter_block(config);
  // Only the two counts have a setting with a default in the class definition, where none becomes
  // 10 or 1000. The other two are kept as read, so lime_feature_selection has to deal with none
  // and with enum members at the time of use.
  for (const char* key :
       {"features_count", "perturbations_count", "feature_selection", "image_segment_algo"}) {
    nb::setattr(self, key, block.attr("get")(key));
  }
}

// The type check comes first because the column selection relies on a frame. Rows are explained
// from a copy, so later writes to them do not reach the caller's frame.
nb::object prepare_data(Self self, Any data) {
  explainers::require_frame(data);
  // An unconfigured prediction column is read as none, not looked for.
  return data[lime::row_columns(self.attr("config"))].attr("copy")();
}

/// LIME refuses none as its feature selection; "auto" is its own default.
nb::object lime_feature_selection(Self self) {
  nb::object selection = self.attr("feature_selection");
  if (selection.is_none()) return nb::str("auto");
  // LIME compares this setting with plain strings, so an enum member is unwrapped to the value it
  // carries.
  if (is_instance(selection, imported("enum", "Enum"))) return selection.attr("value");
  return selection;
}

// The steps hand data on through the instance, so their order matters. meta_values must be set
// before LIME runs, because scoring_fn passes it to the model with every batch. LIME's run then
// fills label_map and possible_predictions, which convert_from_db_format needs to name the
// classes.
nb::object explain_row(Self self, Any data_row) {
  return lime::answer_of("ImageDrammockSchema", [&] {
    self.attr("meta_values") = lime::meta_values(self.attr("config"), data_row);
    const nb::object image = get_input_image(self, data_row[self.attr("feature")]);
    const nb::object segmentation = get_segmentation_fn(self, image);
    // A tie for the largest probability gives several labels: [0.4, 0.4, 0.2] asks LIME for
    // classes 0 and 1, and get_label later settles on one.
    const nb::list labels = get_labels(self, data_row);
    const std::size_t classes =
        lime::class_count(data_row.attr("get")(self.attr("config").attr("probability_column")));
    // Each row gets a new explainer with the same seed, so its perturbations do not depend on
    // which rows were explained before it.
    const nb::object explainer = imported("lime.lime_image", "LimeImageExplainer")(
        "verbose"_a = false, "random_state"_a = 8,
        "feature_selection"_a = lime_feature_selection(self));
    // LIME calls the scorer once per batch of 100 images, so 1000 perturbations make ten calls,
    // and label_map holds what the last one taught. A hide_color of 0 paints switched-off segments
    // with zeros, where none would fill them with their mean colour.
    const nb::object scorer =
        callback("scoring_fn",
                 [self, classes](Any batch) { return scoring_fn(self, batch, classes); }, {"data"});
    // LIME would explain its five likeliest classes in place of the labels asked for.
    const nb::object lime_explanation = explainer.attr("explain_instance")(
        "image"_a = image, "classifier_fn"_a = scorer, "labels"_a = labels, "hide_color"_a = 0,
        "top_labels"_a = nb::none(), "batch_size"_a = 100, "segmentation_fn"_a = segmentation,
        "num_samples"_a = self.attr("perturbations_count"));
    const auto [input_features, predictions] =
        unpack<2>(convert_from_db_format(self, data_row, lime_explanation));
    return entity("ImageDrammock")("input_features"_a = input_features,
                                   "predictions"_a = predictions);
  });
}

// The parameter is the caller's model and hides the function scoring_fn of this namespace, which
// wraps that model for LIME.
nb::list explain_data(Self self, Any data, Any scoring_fn) {
  return explainers::explain_rows(self, data, scoring_fn, prepare_data, explain_row);
}

}  // namespace
}  // namespace corvane::pexora

CORVANE_MODULE(pexora, m, "LIME explanations of image transactions.") {
  using namespace corvane;
  using namespace corvane::pexora;
  m.loads({"numpy", "pandas", "h5py", "imageio", "skimage.color", "lime.lime_image",
           "lime.wrappers.scikit_image", "corvane.metrics.explainability.entity.quellor",
           "corvane.common.utils.constants", "corvane.metrics.explainability.entity.constants",
           "corvane.metrics.explainability.entity.drammock",
           "corvane.metrics.explainability.explainers.vardelle"});
  // Needed while the class is being defined, because DEFAULT becomes the default argument of
  // _split_features. It is the enum member itself, as split_features compares heuristics by
  // identity.
  const nb::object heuristics =
      imported("corvane.metrics.explainability.entity.constants", "ImageHeuristic");
  // _split_features and _get_outcome_image work on the weights, image and segment map that
  // convert_from_db_format left on the instance, so they describe the row converted last.
  m.define_class("Pexora", "Explains image transactions with LIME, segment by segment.",
                 {explainers::base_class()})
      .method("__init__", "Keeps the explanation configuration.", init, {"quellor"})
      .method("is_supported", "Whether the configuration asks for LIME on images.", is_supported)
      .method("initialize", "Reads the image column and the \"lime\" parameter block.", initialize)
      .setting("features_count", "How many segments an explanation aims to exceed (10).",
               [](Self, Any value) { return lime::count_or(value, 10); })
      .setting("perturbations_count", "How many perturbed images LIME scores (1000).",
               [](Self, Any value) { return lime::count_or(value, 1000); })
      .method("explain_data", "Explains every row; a failed row answers its error entry.",
              explain_data, {"data", "scoring_fn"})
      .method("convert_from_db_format",
              "The input features and the two predictions of a row's LIME explanation.",
              convert_from_db_format, {"data_row", "explanation"})
      .method("is_valid_scoring_input", "Whether an image is height × width × 1 or × 3.",
              is_valid_scoring_input, {"test_data_point"})
      .method("_split_features", "The explained class's segments that speak for and against it.",
              split_features,
              {{"heuristic", nb::object(heuristics.attr("DEFAULT"))}, {"min_weight", 0.0}})
      .method("_get_outcome_image", "The explained image showing only the given segments, as PNG.",
              get_outcome_image, {{"features", nb::list()}})
      .method("_convert_to_base64", "An image as base64 text of a PNG file.", convert_to_base64,
              {"image_array"});
}
