// The answer of an explained image row: the weighted segments of the explained class, split into
// those that speak for it and against it, with the pictures that show each group.
#include <algorithm>

#include "corvane/metrics/explainability/explainers/lime/pexora/pexora.hpp"
#include "kernels/image/outcome.hpp"
#include "support/lime/explainer.hpp"

namespace corvane::pexora {
namespace {

// NumPy's integer and float scalars count as Real, so LIME's weights pass; none, text and complex
// numbers do not.
bool is_real(Any value) { return is_instance(value, imported("numbers", "Real")); }

/// The image's extent, reading a two-axis image as one channel.
kernels::ImageExtent extent_of(const detail::UntypedArray& image) {
  if (image.rank() == 2)
    return {.height = image.extent(0), .width = image.extent(1), .channels = 1};
  if (image.rank() != 3) {
    raise(PyExc_ValueError, "an image must have two or three axes, not {}", image.rank());
  }
  return {.height = image.extent(0), .width = image.extent(1), .channels = image.extent(2)};
}

/// The values as a PNG file written with `scale`, as base64 text.
nb::str png_text(const ArrayView<double>& values, kernels::BrightnessScale scale) {
  const kernels::ImageExtent extent = extent_of(values);
  // A single channel loses its axis, so a 28 × 28 × 1 image is written as a plain 28 × 28 grey
  // picture.
  std::vector<std::size_t> shape{extent.height, extent.width};
  if (extent.channels != 1) shape.push_back(extent.channels);
  const NewArray<std::uint8_t> samples(shape);
  kernels::to_samples(values.values(), scale, samples.values());
  const nb::object imageio = imported("imageio");
  // RETURN_BYTES makes imwrite hand back the encoded file instead of writing to a path.
  const nb::object png =
      imageio.attr("imwrite")(imageio.attr("RETURN_BYTES"), samples.object(), "png");
  return nb::str(imported("base64", "b64encode")(png).attr("decode")("ascii"));
}

/// The picture of the image showing only the listed segments, on the image's brightness scale.
nb::str outcome_text(const ArrayView<double>& image, const ArrayView<std::int64_t>& segments,
                     Any features) {
  const kernels::ImageExtent extent = extent_of(image);
  // The kernel receives both arrays as flat values with one shared extent, so each pixel must have
  // exactly one entry in the segment map. The channel axis plays no part in this check.
  if (segments.rank() != 2 || segments.extent(0) != extent.height ||
      segments.extent(1) != extent.width) {
    raise(PyExc_ValueError, "the segment map must have the image's height and width");
  }
  std::vector<std::int64_t> shown;
  // Only the segment number of each pair is used; the weight has no effect on the picture. An
  // empty list leaves no segment to show.
  for (const nb::object& feature : elements(features)) shown.push_back(to_integer(feature[0]));
  const NewArray<double> outcome(image.shape());
  kernels::outcome_image(image.values(), segments.values(), extent, shown, outcome.values());
  // The scale comes from the whole image, not from the outcome, so a segment keeps its brightness
  // whichever other segments are shown.
  return png_text(ArrayView<double>(outcome.object()), kernels::brightness_scale(image.values()));
}

// The "full_image" entry holds whichever picture is passed in, including one that shows only a
// group of segments.
nb::dict picture(Any full_image, std::size_t total, std::size_t used) {
  return dict_of({{"full_image", full_image}, {"total_features", total}, {"used_features", used}});
}

// A bare none or zero answers 0 at once. Text and values with a length are kept from the truth
// test, which a NumPy array of several entries would refuse, and go on to be read as a vector,
// whose largest entry is the answer.
nb::object row_probability(Any cell) {
  if (!nb::isinstance<nb::str>(cell) && !has_attribute(cell, "__len__") && !truthy(cell)) {
    return nb::int_(0);
  }
  const nb::object vector = lime::probability_vector(cell);
  return vector.is_none() ? nb::object(nb::int_(0)) : lime::largest(vector);
}

/// The weights that LIME found for the explained class's segments, as pairs of segment and weight.
/// The instance keeps them too, with the segments as text in `total_features`.
nb::list label_weights(Self self, Any explanation, Any label) {
  // LIME lists a class's pairs by falling absolute weight. Both lists keep that order, and
  // split_features relies on it when it takes the first few.
  for (const auto& [key, pairs] : items(explanation.attr("local_exp"))) {
    if (!equals(key, label)) continue;
    self.attr("label") = nb::str(key);
    nb::list total;
    nb::list integral;
    for (const nb::object& pair : elements(pairs)) {
      const auto [segment, weight] = unpack<2>(pair);
      total.append(nb::make_tuple(nb::str(segment), weight));
      // Going through text turns LIME's NumPy integer into a plain Python one: segment 3 is kept
      // as "3" in total_features and returned as 3.
      integral.append(nb::make_tuple(builtin("int")(nb::str(segment)), weight));
    }
    self.attr("total_features") = total;
    return integral;
  }
  raise(PyExc_IndexError, "LIME explained no class {}", label);
}

struct SignCounts {
  std::size_t for_class = 0;
  std::size_t against = 0;
};

/// How many weights speak for the class and how many against it. Weights that are all zero
/// explain nothing.
SignCounts sign_counts(Any weights) {
  // Weights 0.3, 0.0 and -0.1 count two for the class and one against, since zero goes with the
  // positive side as it does in split_features. An empty list raises just like one of zeros.
  bool any_weight = false;
  SignCounts counts;
  for (const nb::object& pair : elements(weights)) {
    const nb::object weight = item(pair, 1);
    any_weight = any_weight || !equals(weight, nb::int_(0));
    if (is_real(weight) && to_double(weight) >= 0.0) ++counts.for_class;
    if (is_real(weight) && to_double(weight) < 0.0) ++counts.against;
  }
  if (!any_weight) {
    raise(PyExc_Exception,
          "Unable to generate an explanation as the feature weights are all zeros");
  }
  return counts;
}

}  // namespace

// Reads feature_weights from the instance, so label_weights must have run and its result been
// stored there. Both groups keep the order of that list.
nb::tuple split_features(Self self, Any heuristic, double min_weight) {
  nb::list positive;
  nb::list negative;
  for (const nb::object& entry : elements(self.attr("feature_weights"))) {
    const auto [segment, weight] = unpack<2>(entry);
    // The limit is inclusive: a weight of exactly min_weight, on either side of zero, stays.
    if (!is_real(weight) || std::abs(to_double(weight)) < min_weight) continue;
    if (to_double(weight) >= 0.0) {
      positive.append(nb::make_tuple(segment, weight));
    } else if (to_double(weight) < 0.0) {
      // The condition is spelt out because a NaN passes the limit above, yet belongs to neither
      // group.
      negative.append(nb::make_tuple(segment, weight));
    }
  }
  const nb::object heuristics =
      imported("corvane.metrics.explainability.entity.constants", "ImageHeuristic");
  // Without a top-five heuristic nothing is cut: with 7 positive and 4 negative weights the limit
  // is 11, more than either list holds.
  std::size_t keep = nb::len(positive) + nb::len(negative);
  std::size_t keep_negative = keep;
  if (heuristic.is(heuristics.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE"))) {
    keep = keep_negative = 5;
  } else if (heuristic.is(heuristics.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD"))) {
    // A fifth of both groups together, rounded up and capped at five, limits each group: 12
    // weights give 2.4 and so 3 per group, while 40 give 8 and so 5.
    const double fifth = 0.2 * static_cast<double>(keep);
    keep = keep_negative = std::min<std::size_t>(5, static_cast<std::size_t>(std::ceil(fifth)));
  }
  const auto first = [](const nb::list& list, std::size_t count) -> nb::object {
    return nb::handle(
        list)[nb::slice(nb::int_(0), nb::int_(std::min(count, nb::len(list))), nb::none())];
  };
  return nb::make_tuple(first(positive, keep), first(negative, keep_negative));
}

// Rebuilds its arrays from the nested lists that convert_from_db_format stored, so a row must have
// been converted first.
nb::str get_outcome_image(Self self, Any features) {
  return outcome_text(ArrayView<double>(self.attr("input_image_array")),
                      ArrayView<std::int64_t>(self.attr("feature_matrix")), features);
}

nb::str convert_to_base64(Self /*self*/, Any image_array) {
  const ArrayView<double> image(image_array);
  return png_text(image, kernels::brightness_scale(image.values()));
}

// Fills the instance before it builds the answer: split_features reads feature_weights, and the
// bound picture methods read the image and segment map. When LIME has no weights for the label, or
// only zeros, the call raises before any picture is drawn.
nb::tuple convert_from_db_format(Self self, Any data_row, Any explanation) {
  const nb::object label = get_label(self, data_row, explanation);
  const nb::object image = explanation.attr("image");
  const nb::object segments = explanation.attr("segments");
  self.attr("input_image_array") = image.attr("tolist")();
  self.attr("feature_matrix") = segments.attr("tolist")();
  const nb::list weights = label_weights(self, explanation, label);
  self.attr("feature_weights") = weights;
  const SignCounts counts = sign_counts(weights);
  const nb::object heuristic =
      imported("corvane.metrics.explainability.entity.constants", "ImageHeuristic").attr("DEFAULT");
  const auto [positive, negative] = unpack<2>(split_features(self, heuristic, 0.0));
  // The three pictures share the explained image's brightness scale.
  const ArrayView<double> pixels(image);
  const ArrayView<std::int64_t> map(segments);
  const nb::str positive_image = outcome_text(pixels, map, positive);
  const nb::str negative_image = outcome_text(pixels, map, negative);
  const nb::str full_image = png_text(pixels, kernels::brightness_scale(pixels.values()));
  // The totals count LIME's weights before the heuristic, and the used numbers count what it kept,
  // so the two differ when a group is cut.
  const std::size_t used = nb::len(positive) + nb::len(negative);
  const nb::list input_features = list_of({picture(full_image, nb::len(weights), used)});

  const nb::object config = self.attr("config");
  const nb::object probability =
      row_probability(data_row.attr("get")(config.attr("probability_column")));
  // Names the other class only for a binary problem whose scored classes include this row's
  // prediction; otherwise the second entry is called "Others".
  const nb::object others = get_others_label(self, data_row);
  nb::object value = data_row.attr("get")(config.attr("prediction_column"));
  if (value.is_none()) value = nb::str("positive");
  // The second prediction stands for everything but the explained class, so it takes the rest of
  // the probability, about 0.2 beside 0.8, and the segments that speak against that class.
  const nb::list predictions =
      list_of({dict_of({{"probability", probability},
                        {"value", value},
                        {"explanation",
                         list_of({picture(positive_image, counts.for_class, nb::len(positive))})}}),
               dict_of({{"probability", nb::int_(1) - probability},
                        {"value", others},
                        {"explanation",
                         list_of({picture(negative_image, counts.against, nb::len(negative))})}})});
  return nb::make_tuple(input_features, predictions);
}

}  // namespace corvane::pexora
