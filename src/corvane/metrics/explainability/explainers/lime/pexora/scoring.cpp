// The caller's model behind LIME's perturbed images, and the classes that a row's answer names.
#include "corvane/metrics/explainability/explainers/lime/pexora/pexora.hpp"
#include "support/explainers/answers.hpp"
#include "support/lime/explainer.hpp"

namespace corvane::pexora {
namespace {

nb::object numpy(const char* name) { return imported("numpy", name); }

/// The class index of each prediction, learnt anew from every batch: a vector teaches only when
/// its largest probability is alone and its prediction is no gap, and a later image overrides an
/// earlier one.
void set_label_map(Self self, Any predictions, Any probabilities) {
  nb::dict map;
  self.attr("label_map") = map;
  if (predictions.is_none() || nb::len(predictions) != nb::len(probabilities)) return;
  const std::vector<nb::object> predicted = elements(predictions);
  std::size_t row = 0;
  for (const nb::object& vector : elements(probabilities)) {
    const nb::list maxima = lime::max_positions(vector);
    if (nb::len(maxima) == 1 && !predicted[row].is_none()) map[predicted[row]] = maxima[0];
    ++row;
  }
}

}  // namespace

nb::object scoring_fn(Self self, Any data, std::size_t classes) {
  nb::object batch = nb::borrow(data);
  // A grey image reaches the model with its one channel; the batch, height and width axes stay,
  // so a batch of one image or an image one pixel high reads as any other.
  if (!truthy(self.attr("is3d"))) {
    batch = numpy("ascontiguousarray")(
        batch[nb::make_tuple(nb::ellipsis(), nb::slice(nb::int_(1), nb::int_(2), nb::none()))]);
  }
  const explainers::ScoringAnswer answer = explainers::read_answer(
      self.attr("scoring_fn")(batch, self.attr("meta_values")), self.attr("config"), nb::len(batch),
      {"images", false, false, false, classes});
  const nb::object probabilities = answer.probabilities;
  const nb::object predictions = answer.predictions.is_none()
                                     ? numpy("argmax")(probabilities, "axis"_a = 1)
                                     : answer.predictions;
  const nb::object plain = predictions.attr("tolist")();
  self.attr("possible_predictions") = explainers::classes_of(predictions);
  set_label_map(self, plain, probabilities.attr("tolist")());
  return probabilities;
}

nb::list get_labels(Self self, Any data_row) {
  const nb::object cell = data_row.attr("get")(self.attr("config").attr("probability_column"));
  return lime::max_positions(lime::probability_vector(cell));
}

nb::object get_label(Self self, Any data_row, Any explanation) {
  const nb::list labels = get_labels(self, data_row);
  if (nb::len(labels) == 1) return labels[0];
  const nb::object map = self.attr("label_map");
  const nb::object prediction = data_row.attr("get")(self.attr("config").attr("prediction_column"));
  nb::object mapped = map.is_none() ? nb::object(nb::none()) : map.attr("get")(prediction);
  if (!mapped.is_none()) return mapped;
  // An image explanation lists no available labels; its explained classes are those it holds.
  const nb::object top = attribute_or(explanation, "top_labels", nb::none());
  const nb::object available = truthy(top) ? top : builtin("list")(explanation.attr("local_exp"));
  return available[0];
}

nb::object get_others_label(Self self, Any data_row) {
  const nb::object prediction = data_row.attr("get")(self.attr("config").attr("prediction_column"));
  const nb::object binary =
      imported("corvane.common.utils.constants", "ProblemType").attr("BINARY");
  const nb::object possible = self.attr("possible_predictions");
  if (self.attr("config").attr("problem_type").is(binary) && !possible.is_none() &&
      contains(possible, prediction)) {
    for (const nb::object& candidate : elements(possible)) {
      if (!equals(candidate, prediction)) return candidate;
    }
  }
  return nb::str("Others");
}

}  // namespace corvane::pexora
