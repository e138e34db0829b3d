// LimeTextResponse: the LIME explanation of one text row as its explained prediction, with the
// normalised weight and the places of each word or n-gram, and the prediction of the others.
#include "corvane/metrics/explainability/explainers/lime/purlow/purlow.hpp"
#include "kernels/text/token_positions.hpp"
#include "support/lime/explainer.hpp"
#include "support/lime/pieces.hpp"

namespace corvane::purlow {
namespace {

// Turns the LIME explanation of one text row into two predictions while the object is constructed:
// init stores its arguments under these names, then get_predictions picks a label, rejects
// all-zero weights, locates the features in the text and joins places to normalised weights. With
// bag of words the places come from searching the text, otherwise from LIME's reported positions.
// The helpers read their input from attributes of self, so these must be set first. The order here
// must match the values array in init, as the two are paired by index.
constexpr std::array<const char*, 10> response_fields{
    "input_text", "split_expression", "problem_type", "lime_explanation", "possible_predictions",
    "label_map",  "prediction",       "probability",  "labels",           "bow"};

nb::object entity(const char* name) {
  return imported("corvane.metrics.explainability.entity.drammock", name);
}

// One char32_t per Python character, so an index into the copy is also an index into the Python
// string; UTF-8 bytes would drift after the first non-ASCII character.
std::u32string code_points(Any text) {
  if (!nb::isinstance<nb::str>(text)) {
    raise(PyExc_TypeError, "the explained text must be a str, not {}", kind_name(text));
  }
  Py_UCS4* buffer = PyUnicode_AsUCS4Copy(text.ptr());
  if (buffer == nullptr) throw nb::python_error();
  // The length is passed explicitly because a Python string may contain null characters, at which
  // a null-terminated copy would stop.
  std::u32string copy(reinterpret_cast<const char32_t*>(buffer),
                      static_cast<std::size_t>(PyUnicode_GetLength(text.ptr())));
  PyMem_Free(buffer);
  return copy;
}

nb::str from_code_points(std::u32string_view text) {
  return nb::borrow<nb::str>(checked(PyUnicode_FromKindAndData(
      PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()))));
}

nb::dict token(std::int64_t begin, Any text, std::int64_t end) {
  return dict_of({{"begin_index", begin}, {"text", text}, {"end_index", end}});
}

/// Bag of words: each feature is looked for in the text, as a whole word first.
nb::list tokens_from_input(Self self, Any label) {
  const std::u32string text = code_points(self.attr("input_text"));
  // Held as char because std::vector<bool> packs its elements into bits and offers no array for a
  // span to view.
  std::vector<char> word_characters(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The same class as \w in Python's re for str: letters and digits of any script, and the
    // underscore. In "don't" the apostrophe is therefore no word character.
    word_characters[i] = static_cast<char>(Py_UNICODE_ISALNUM(text[i]) || text[i] == U'_');
  }
  const std::span<const bool> words(reinterpret_cast<const bool*>(word_characters.data()),
                                    word_characters.size());
  nb::list tokens;
  const nb::object weighted = self.attr("lime_explanation").attr("as_list")("label"_a = label);
  for (const nb::object& pair : elements(weighted)) {
    const nb::object feature = pair[0];
    for (const kernels::TextSpan span : kernels::feature_spans(text, words, code_points(feature))) {
      // The token carries the feature as LIME spells it, because explanation_features matches by
      // that text. A feature with two spans gives two tokens, one with none gives no token.
      tokens.append(token(span.begin, feature, span.end));
    }
  }
  return tokens;
}

/// The mapper, or for LIME's indexed text one over a copy whose offsets are where its pieces
/// stand. LIME's own count the pieces that the groups of a split expression repeat, and so run
/// past the text.
nb::object placed_mapper(Self self, Any mapper, Any indexed) {
  if (!is_instance(indexed, imported("lime.lime_text", "IndexedString"))) return nb::borrow(mapper);
  // A shallow copy: replacing string_start on it leaves the explanation's own indexed text
  // unchanged, while the other attributes are shared.
  const nb::object placed = imported("copy", "copy")(indexed);
  placed.attr("string_start") = lime::piece_start_array(
      self.attr("input_text"), self.attr("split_expression"), indexed.attr("as_list"));
  return imported("lime.lime_text", "TextDomainMapper")(placed);
}

/// The indexed text behind the explanation's feature ids. The explainer's own mapper knows the
/// configured split and the n-grams; a fresh one is built only for an explanation without it.
nb::object domain_mapper(Self self) {
  const nb::object explanation = self.attr("lime_explanation");
  nb::object mapper = attribute_or(explanation, "domain_mapper", nb::none());
  const nb::object indexed = mapper.is_none() ? nb::object(nb::none())
                                              : attribute_or(mapper, "indexed_string", nb::none());
  // The explainer's indexed text is reused only if it was built without bag of words and for this
  // very input. A missing bow attribute counts as true and leads to a fresh index.
  if (!indexed.is_none() && !truthy(attribute_or(indexed, "bow", nb::bool_(true))) &&
      equals(indexed.attr("raw_string")(), self.attr("input_text"))) {
    return placed_mapper(self, mapper, indexed);
  }
  // With bow false LIME numbers each occurrence of a word separately, as the explanation's feature
  // ids do on this path; with bow true an id would stand for a distinct word.
  const nb::object fresh = imported("lime.lime_text", "IndexedString")(
      "raw_string"_a = self.attr("input_text"), "bow"_a = false,
      "split_expression"_a = self.attr("split_expression"));
  return placed_mapper(self, nb::none(), fresh);
}

/// Without bag of words: the places that the explanation reports for each feature.
nb::list tokens_from_lime(Self self, Any label) {
  const nb::object local = self.attr("lime_explanation").attr("local_exp").attr("get")(label);
  const nb::object mapped = domain_mapper(self).attr("map_exp_ids")(local, "positions"_a = true);
  nb::list tokens;
  for (const nb::object& pair : elements(mapped)) {
    const kernels::ReportedPlaces places = kernels::reported_places(code_points(pair[0]));
    const nb::str word = from_code_points(places.word);
    const auto length = static_cast<std::int64_t>(places.word.size());
    // Starts and length both count code points and the end is exclusive: "good" starting at 4 and
    // 17 gives 4 to 8 and 17 to 21.
    for (const std::int64_t start : places.starts)
      tokens.append(token(start, word, start + length));
  }
  return tokens;
}

nb::list get_tokens(Self self, Any label) {
  return truthy(self.attr("bow")) ? tokens_from_input(self, label) : tokens_from_lime(self, label);
}

// A single explained label wins; otherwise the prediction is looked up in label_map, and the
// explanation's first available label serves when the map lacks it.
nb::object get_label(Self self) {
  const nb::object labels = self.attr("labels");
  if (nb::len(labels) == 1) return labels[0];
  nb::object mapped = self.attr("label_map").attr("get")(self.attr("prediction"));
  // Compared with none rather than tested for truth, so that a mapped label of 0 is kept.
  if (!mapped.is_none()) return mapped;
  return self.attr("lime_explanation").attr("available_labels")()[0];
}

// Returns at the first non-zero weight, so an empty list raises just as one of zeros does.
void validate_feature_weights(Any weighted_feature_list) {
  for (const nb::object& pair : elements(weighted_feature_list)) {
    if (!equals(pair[1], nb::int_(0))) return;
  }
  raise(PyExc_Exception,
        "Local explanation could not be generated. An attempt to learn the model behavior around "
        "the transaction did not provide any meaningful insights.");
}

nb::list explanation_features(Any weighted_feature_list, Any tokens) {
  const nb::object normalised =
      imported("corvane.metrics.explainability.explainers.lime.jovrick", "Jovrick")
          .attr("normalize_feature_weights")(weighted_feature_list);
  const std::vector<nb::object> records = elements(tokens);
  nb::list features;
  for (const nb::object& pair : elements(normalised)) {
    nb::list positions;
    for (const nb::object& record : records) {
      // Matching is by text alone: each record with the feature's text adds a [begin, end] pair,
      // and a feature without records keeps an empty list.
      if (equals(record["text"], pair[0])) {
        positions.append(
            list_of({nb::object(record["begin_index"]), nb::object(record["end_index"])}));
      }
    }
    features.append(entity("ExplanationFeature")("feature_value"_a = pair[0], "weight"_a = pair[1],
                                                 "positions"_a = positions));
  }
  return features;
}

nb::object others_label(Self self) {
  nb::object others = nb::str("Others");
  const nb::object binary =
      imported("corvane.common.utils.constants", "ProblemType").attr("BINARY");
  if (!self.attr("problem_type").is(binary)) return others;
  // With predictions "ham" and "spam" and "spam" predicted, this returns "ham". "Others" remains
  // if no candidate differs from the prediction.
  for (const nb::object& candidate : elements(self.attr("possible_predictions"))) {
    if (!equals(candidate, self.attr("prediction"))) return candidate;
  }
  return others;
}

nb::list get_predictions(Self self) {
  const nb::object label = get_label(self);
  const nb::object weighted = self.attr("lime_explanation").attr("as_list")("label"_a = label);
  // Runs before the normalisation and the search for places, so a row without any weight fails
  // with its own message.
  validate_feature_weights(weighted);
  const nb::list tokens = get_tokens(self, label);
  const nb::list features = explanation_features(weighted, tokens);
  const nb::object probability =
      lime::rounded_probability(lime::largest(lime::probability_vector(self.attr("probability"))));
  // Rounded again because the subtraction can bring back binary noise: 1 - 0.9 is
  // 0.09999999999999998. With several classes this is the share of all the others together.
  const nb::object rest = lime::rounded_probability(nb::int_(1) - probability);
  const nb::object prediction = entity("Prediction");
  return list_of({prediction("value"_a = self.attr("prediction"),
                             "explanation_features"_a = features, "probability"_a = probability),
                  prediction("value"_a = others_label(self), "explanation_features"_a = nb::none(),
                             "probability"_a = rest)});
}

void init(Self self, Any input_text, Any split_expression, Any problem_type, Any lime_explanation,
          Any possible_predictions, Any label_map, Any prediction, Any probability, Any labels,
          Any bow) {
  const std::array<Any, 10> values{
      input_text, split_expression, problem_type, lime_explanation, possible_predictions,
      label_map,  prediction,       probability,  labels,           bow};
  for (std::size_t i = 0; i < values.size(); ++i) nb::setattr(self, response_fields[i], values[i]);
  self.attr("predictions") = get_predictions(self);
}

}  // namespace

void declare_response(Module& m) {
  m.define_class("LimeTextResponse",
                 "The two predictions of one explained text row: the explained one, with its "
                 "weighted words and their places, and the others.")
      .method("__init__", "Builds the predictions of the row.", init,
              {"input_text", "split_expression", "problem_type", "lime_explanation",
               "possible_predictions", "label_map", "prediction", "probability", "labels", "bow"});
}

}  // namespace corvane::purlow
