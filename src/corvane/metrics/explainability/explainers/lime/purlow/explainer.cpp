// Purlow: perturbs each row's text with LIME, scores the perturbed texts through the caller's
// model, each distinct text once, and answers the row's weighted words with their places.
#include <algorithm>
#include <tuple>

#include "corvane/metrics/explainability/explainers/lime/purlow/purlow.hpp"
#include "support/explainers/answers.hpp"
#include "support/explainers/explainer.hpp"
#include "support/lime/explainer.hpp"

namespace corvane::purlow {
namespace {

nb::object numpy(const char* name) { return imported("numpy", name); }

nb::object int_array(const std::vector<std::int64_t>& values) {
  const NewArray<std::int64_t> array({values.size()});
  std::copy(values.begin(), values.end(), array.values().begin());
  return array.object();
}

bool is_supported(Self self) { return lime::supports(self, "TEXT"); }

void initialize(Self self) {
  self.attr("possible_predictions") = nb::list();
  self.attr("label_map") = nb::dict();
  const nb::object config = self.attr("config");
  self.attr("feature") = lime::single_feature(config);
  const nb::object block = lime::parameter_block(config);
  for (const char* key :
       {"features_count", "perturbations_count", "bag_of_words", "stop_words", "exclude_stopwords",
        "ngrams", "feature_selection", "kernel_width", "split_expression"}) {
    nb::setattr(self, key, block.attr("get")(key));
  }
}

nb::object feature_selection_rule(Self /*self*/, Any value) {
  const nb::object wanted = value.is_none() ? nb::object(nb::str("auto")) : nb::borrow(value);
  const nb::object selections =
      imported("corvane.metrics.explainability.entity.constants", "LimeFeatureSelection");
  nb::list accepted;
  for (const Any member : selections) accepted.append(member.attr("value"));
  for (const nb::object& candidate : elements(accepted)) {
    if (equals(candidate, wanted)) return selections(candidate);
  }
  raise(PyExc_ValueError, "The feature selection value {} is invalid. Valid types are {}", wanted,
        accepted);
}

/// The text column with its words kept unless their lower-case form is a stop word.
nb::list without_stop_words(Self self, Any texts) {
  nb::object words = self.attr("stop_words");
  if (!truthy(words)) words = imported("nltk.corpus", "stopwords").attr("words")("english");
  const nb::object stop = builtin("set")(words);
  nb::list cleaned;
  for (const nb::object& text : elements(texts)) {
    nb::list kept;
    for (const nb::object& word : elements(text.attr("split")())) {
      if (!contains(stop, word.attr("lower")())) kept.append(word);
    }
    cleaned.append(nb::str(" ").attr("join")(kept));
  }
  return cleaned;
}

/// A text row is explained for the class of its prediction, which its probabilities place.
void require_prediction_columns(Any config) {
  for (const auto& [setting, key, holds] :
       {std::tuple{"prediction_column", "prediction", "predictions"},
        std::tuple{"probability_column", "probability", "class probabilities"}}) {
    if (config.attr(setting).is_none()) {
      raise(PyExc_ValueError,
            "LIME explanations of text need the {} (the configuration's \"{}\"), which is None: "
            "name the column that holds the model's {}",
            setting, key, holds);
    }
  }
}

nb::object prepare_data(Self self, Any data) {
  explainers::require_frame(data);
  const nb::object config = self.attr("config");
  require_prediction_columns(config);
  nb::object frame = data[lime::row_columns(config)].attr("copy")();
  if (truthy(self.attr("bag_of_words")) && truthy(self.attr("exclude_stopwords"))) {
    const nb::object feature = self.attr("feature");
    frame = lime::with_column(frame, feature, without_stop_words(self, frame[feature]));
  }
  return frame;
}

/// Positions of the largest value of each row, the first on a tie, and -1 where it is not alone.
std::vector<std::int64_t> unique_maxima(Any matrix) {
  const ArrayView<double> values(matrix);
  const std::size_t rows = values.rank() == 2 ? values.extent(0) : 0;
  const std::size_t columns = values.rank() == 2 ? values.extent(1) : 0;
  std::vector<std::int64_t> maxima(rows, -1);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<const double> vector = values.values().subspan(row * columns, columns);
    if (vector.empty()) continue;
    double maximum = vector[0];
    for (const double value : vector) maximum = value > maximum ? value : maximum;
    std::size_t count = 0;
    for (std::size_t k = 0; k < columns; ++k) {
      if (vector[k] == maximum && count++ == 0) maxima[row] = static_cast<std::int64_t>(k);
    }
    if (count != 1) maxima[row] = -1;
  }
  return maxima;
}

/// Learns the class index of each prediction from the texts whose largest probability is alone; a
/// gap among the predictions teaches nothing.
void set_label_map(Self self, const std::vector<nb::object>& predictions, Any probabilities,
                   const std::vector<std::int64_t>& text_of_row) {
  const std::vector<std::int64_t> maxima = unique_maxima(probabilities);
  const nb::object map = self.attr("label_map");
  for (const std::int64_t text : text_of_row) {
    const std::int64_t position = maxima[static_cast<std::size_t>(text)];
    const nb::object& prediction = predictions[static_cast<std::size_t>(text)];
    if (position >= 0 && !prediction.is_none()) map[prediction] = position;
  }
}

/// The model function handed to LIME: scores each distinct text once, in order of appearance,
/// and spreads the probabilities back over LIME's texts.
nb::object score_texts(Self self, Any data, std::size_t classes) {
  nb::dict position_of;
  nb::list distinct;
  std::vector<std::int64_t> text_of_row;
  for (const nb::object& text : elements(data)) {
    nb::object known = position_of.attr("get")(text);
    if (known.is_none()) {
      known = nb::int_(nb::len(distinct));
      position_of[text] = known;
      distinct.append(text);
    }
    text_of_row.push_back(to_integer(known));
  }
  const nb::object frame =
      imported("pandas", "DataFrame")(dict_of({{nb::object(self.attr("feature")), distinct}}));
  // The label map reads one vector and one prediction a distinct text.
  const explainers::ScoringAnswer answer = explainers::read_answer(
      self.attr("scoring_fn")(frame, self.attr("meta_values")), self.attr("config"),
      nb::len(distinct), {"texts", false, true, false, classes});
  const nb::object matrix = answer.probabilities;
  const nb::object predictions = answer.predictions.is_none()
                                     ? numpy("argmax")(matrix, "axis"_a = 1).attr("tolist")()
                                     : answer.predictions;
  const std::vector<nb::object> predicted = elements(predictions);
  self.attr("possible_predictions") = explainers::classes_of(predictions);
  set_label_map(self, predicted, matrix, text_of_row);
  return matrix[int_array(text_of_row)];
}

/// Whether "ngrams" is a sequence of entries: a list, a tuple, a range, a NumPy array of at least
/// one axis, or a pandas series, index or array. A text or Python's bytes, bytearray or
/// memoryview is none: its first letter or byte would be read as the length.
bool holds_entries(Any ngrams) {
  const nb::object bytes_like =
      nb::make_tuple(builtin("bytes"), builtin("bytearray"), builtin("memoryview"));
  if (nb::isinstance<nb::str>(ngrams) || is_instance(ngrams, bytes_like)) return false;
  if (is_instance(ngrams, numpy("ndarray"))) return to_integer(ngrams.attr("ndim")) > 0;
  const nb::object pandas = imported("pandas");
  return is_instance(ngrams,
                     nb::make_tuple(imported("collections.abc", "Sequence"), pandas.attr("Series"),
                                    pandas.attr("Index"),
                                    pandas.attr("api").attr("extensions").attr("ExtensionArray")));
}

/// The "ngrams" setting as kept: none or a sequence without entries stands for single words.
/// Its truth value is not asked, which an array of several entries refuses and an array of one
/// zero would answer false.
nb::object kept_ngrams(Self /*self*/, Any ngrams) {
  const bool empty = ngrams.is_none() || (holds_entries(ngrams) && nb::len(ngrams) == 0);
  return empty ? nb::object(list_of({1})) : nb::borrow(ngrams);
}

/// The run length: the first entry of the "ngrams" sequence, in order whatever labels a series
/// gives its entries. A value that holds no entries is refused by name.
nb::object first_ngram(Any ngrams) {
  if (!holds_entries(ngrams) || nb::len(ngrams) == 0) {
    raise(PyExc_ValueError,
          "The setting \"ngrams\" must be a list whose first entry is the n-gram size, such as "
          "[2], not {!r}",
          ngrams);
  }
  return builtin("next")(builtin("iter")(ngrams));
}

/// Whether the text holds a word, split as LIME splits it. LIME draws its perturbations from the
/// words; a text of blanks, punctuation or emoji alone would fail there with a bare "low >= high".
bool has_words(Self self, Any text) {
  if (!truthy(text.attr("strip")())) return false;
  const nb::object indexed = imported("lime.lime_text", "IndexedString")(
      text, "split_expression"_a = self.attr("split_expression"), "bow"_a = false);
  return to_integer(indexed.attr("num_words")()) > 0;
}

nb::object explain_row(Self self, Any data_row) {
  const nb::object config = self.attr("config");
  return lime::answer_of("LimeExplanationSchema", [&] {
    self.attr("meta_values") = lime::meta_values(config, data_row);
    const nb::object text = data_row[self.attr("feature")];
    if (nb::isinstance<nb::str>(text) && !has_words(self, text)) {
      raise(PyExc_ValueError, "The text to explain is empty");
    }
    const nb::object probability = data_row[config.attr("probability_column")];
    const nb::list labels = lime::max_positions(lime::probability_vector(probability));
    const std::size_t classes = lime::class_count(probability);
    const nb::object explainer =
        imported("corvane.metrics.explainability.explainers.lime.lime_text", "LimeTextExplainer")(
            "random_state"_a = 7, "split_expression"_a = self.attr("split_expression"),
            "bow"_a = self.attr("bag_of_words"), "ngram"_a = first_ngram(self.attr("ngrams")),
            "feature_selection"_a = self.attr("feature_selection").attr("value"),
            "kernel_width"_a = self.attr("kernel_width"));
    const nb::object scorer = callback(
        "scoring_fn", [self, classes](Any texts) { return score_texts(self, texts, classes); },
        {"data"});
    const nb::object lime_explanation = explainer.attr("explain_instance")(
        "text_instance"_a = text, "classifier_fn"_a = scorer,
        "num_features"_a = self.attr("features_count"), "labels"_a = labels,
        "num_samples"_a = self.attr("perturbations_count"));
    const nb::object response = this_module().attr("LimeTextResponse")(
        "input_text"_a = text, "split_expression"_a = self.attr("split_expression"),
        "problem_type"_a = config.attr("problem_type"), "lime_explanation"_a = lime_explanation,
        "possible_predictions"_a = self.attr("possible_predictions"),
        "label_map"_a = self.attr("label_map"),
        "prediction"_a = data_row[config.attr("prediction_column")], "probability"_a = probability,
        "labels"_a = labels, "bow"_a = self.attr("bag_of_words"));
    return imported("corvane.metrics.explainability.entity.drammock",
                    "LimeExplanation")("predictions"_a = response.attr("predictions"));
  });
}

nb::list explain_data(Self self, Any data, Any scoring_fn) {
  return explainers::explain_rows(self, data, scoring_fn, prepare_data, explain_row);
}

}  // namespace

void declare_explainer(Module& m) {
  const auto truth_or = [](bool fallback) {
    return [fallback](Self /*self*/, Any value) -> nb::object {
      return nb::bool_(value.is_none() ? fallback : truthy(value));
    };
  };
  const auto value_or_default = [](Value fallback) {
    return [fallback](Self /*self*/, Any value) -> nb::object {
      return truthy(value) ? nb::borrow(value) : nb::object(fallback);
    };
  };
  m.define_class("Purlow", "Explains text transactions with LIME, word by word or by n-grams.",
                 {explainers::base_class()})
      .method("__init__", "Keeps the explanation configuration.", explainers::init_base,
              {"quellor"})
      .method("is_supported", "Whether the configuration asks for LIME on text.", is_supported)
      .method("initialize", "Reads the text column and the \"lime\" parameter block.", initialize)
      .setting("features_count", "How many words an explanation keeps (10).",
               [](Self, Any value) { return lime::count_or(value, 10); })
      .setting("perturbations_count", "How many perturbed texts LIME scores (5000).",
               [](Self, Any value) { return lime::count_or(value, 5000); })
      .setting("bag_of_words", "Whether a word is one feature wherever it stands (true).",
               truth_or(true))
      .setting("exclude_stopwords", "Whether stop words are removed first, with bag of words.",
               truth_or(false))
      .setting("ngrams", "The n-gram sizes; the first is used ([1]).", kept_ngrams)
      .setting("feature_selection", "LIME's feature selection method (\"auto\").",
               feature_selection_rule)
      .setting("kernel_width", "Width of LIME's similarity kernel (25).",
               [](Self, Any value) -> nb::object {
                 return truthy(value) ? builtin("int")(value) : nb::object(nb::int_(25));
               })
      .setting("split_expression", "The separators between words, or a tokenizer (\\W+).",
               value_or_default(R"(\W+)"))
      .method("explain_data", "Explains every row; a failed row answers its error entry.",
              explain_data, {"data", "scoring_fn"});
}

}  // namespace corvane::purlow
