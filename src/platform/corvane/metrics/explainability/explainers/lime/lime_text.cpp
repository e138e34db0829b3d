// LIME's text explainer, extended to explain runs of n consecutive words (n-grams).
//
// With n = 1 every call goes to LIME's own explainer unchanged. With n > 1 the text is split as
// LIME splits it, without bag of words, and each run of n consecutive words becomes one feature,
// named by the run as it stands in the text, separators included. A run is placed where its words
// stand, not where LIME's offsets put them: those count the pieces that the groups of a split
// expression repeat. In bag-of-words mode equal runs are one feature; otherwise each run is its own
// feature. Switching a feature off removes (or in positional mode masks) the words that its runs
// cover; the separators stay, as they do in LIME. Sampling, weighting and the local model are
// LIME's own, run on these features.
#include <algorithm>
#include <limits>
#include <utility>

#include "bind/bind.hpp"
#include "support/lime/pieces.hpp"
#include "support/numeric/exact.hpp"

namespace corvane {
namespace {

nb::object lime_text(const char* name) { return imported("lime.lime_text", name); }

std::vector<std::int64_t> integers(Any values) {
  const ArrayView<std::int64_t> view(values);
  return {view.values().begin(), view.values().end()};
}

struct Runs {
  nb::list texts;
  std::vector<std::vector<std::int64_t>> starts;
  std::vector<std::vector<std::int64_t>> pieces;
};

/// The runs of `ngram` consecutive words; a text with fewer words is one run of all of them.
Runs word_runs(Any raw, Any split_expression, Any indexed, std::int64_t ngram, bool bow) {
  const std::vector<std::int64_t> words = integers(indexed.attr("positions"));
  const nb::object pieces = indexed.attr("as_list");
  const std::vector<std::int64_t> piece_starts = lime::piece_starts(raw, split_expression, pieces);
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(ngram), words.size());
  const std::size_t count = words.empty() ? 0 : words.size() - length + 1;
  Runs runs;
  nb::dict feature_of;
  for (std::size_t first = 0; first < count; ++first) {
    const std::int64_t last = words[first + length - 1];
    const std::int64_t begin = piece_starts[static_cast<std::size_t>(words[first])];
    const std::int64_t end = piece_starts[static_cast<std::size_t>(last)] +
                             static_cast<std::int64_t>(nb::len(nb::object(pieces[last])));
    const nb::object text = raw[nb::slice(nb::int_(begin), nb::int_(end), nb::none())];
    std::size_t feature = runs.starts.size();
    if (bow && contains(feature_of, text)) {
      feature = nb::cast<std::size_t>(feature_of[text]);
    } else {
      if (bow) feature_of[text] = feature;
      runs.texts.append(text);
      runs.starts.emplace_back();
      runs.pieces.emplace_back();
    }
    runs.starts[feature].push_back(begin);
    runs.pieces[feature].insert(runs.pieces[feature].end(),
                                words.begin() + static_cast<std::ptrdiff_t>(first),
                                words.begin() + static_cast<std::ptrdiff_t>(first + length));
  }
  return runs;
}

nb::object int_array(const std::vector<std::int64_t>& values) {
  NewArray<std::int64_t> array({values.size()});
  std::ranges::copy(values, array.values().begin());
  return array.object();
}

void init_ngrams(Self self, Any raw_string, Any split_expression, bool bow, Any mask_string,
                 std::int64_t ngram) {
  if (ngram < 1) raise(PyExc_ValueError, "ngram must be at least 1, not {}", ngram);
  const nb::object indexed = lime_text("IndexedString")(
      "raw_string"_a = raw_string, "split_expression"_a = split_expression, "bow"_a = false,
      "mask_string"_a = mask_string);
  Runs runs = word_runs(raw_string, split_expression, indexed, ngram, bow);
  self.attr("raw") = raw_string;
  self.attr("mask_string") = indexed.attr("mask_string");
  self.attr("bow") = bow;
  self.attr("as_list") = builtin("list")(indexed.attr("as_list"));
  self.attr("inverse_vocab") = runs.texts;
  nb::list starts;
  std::vector<std::int64_t> offsets{0};
  std::vector<std::int64_t> covered;
  for (std::size_t feature = 0; feature < runs.starts.size(); ++feature) {
    starts.append(int_array(runs.starts[feature]));
    covered.insert(covered.end(), runs.pieces[feature].begin(), runs.pieces[feature].end());
    offsets.push_back(static_cast<std::int64_t>(covered.size()));
  }
  self.attr("string_starts") = starts;
  self.attr("covered_offsets") = int_array(offsets);
  self.attr("covered_pieces") = int_array(covered);
}

nb::object raw_string(Self self) { return self.attr("raw"); }

std::size_t num_words(Self self) { return nb::len(nb::object(self.attr("inverse_vocab"))); }

nb::object word(Self self, Any id) { return self.attr("inverse_vocab")[id]; }

nb::object string_position(Self self, Any id) { return self.attr("string_starts")[id]; }

nb::object inverse_removing(Self self, Any words_to_remove) {
  const nb::object pieces = self.attr("as_list");
  const ArrayView<std::int64_t> removed(words_to_remove);
  const ArrayView<std::int64_t> offsets(self.attr("covered_offsets"));
  const ArrayView<std::int64_t> covered(self.attr("covered_pieces"));
  const auto features = static_cast<std::int64_t>(offsets.size()) - 1;
  std::vector<bool> kept(nb::len(pieces), true);
  for (const std::int64_t feature : removed.values()) {
    if (feature < 0 || feature >= features) raise(PyExc_IndexError, "no feature {}", feature);
    // The index arrays are attributes that a caller may replace: each step is checked.
    for (auto k = offsets.values()[feature]; k < offsets.values()[feature + 1]; ++k) {
      if (k < 0 || std::cmp_greater_equal(k, covered.size())) {
        raise(PyExc_IndexError, "feature {} covers no piece {}", feature, k);
      }
      const std::int64_t piece = covered.values()[k];
      if (piece < 0 || std::cmp_greater_equal(piece, kept.size())) {
        raise(PyExc_IndexError, "the text has {} pieces, not a piece {}", kept.size(), piece);
      }
      kept[static_cast<std::size_t>(piece)] = false;
    }
  }
  const bool bow = truthy(self.attr("bow"));
  const nb::object mask = self.attr("mask_string");
  nb::list parts;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) {
      parts.append(item(pieces, static_cast<Py_ssize_t>(i)));
    } else if (!bow) {
      parts.append(mask);
    }
  }
  return nb::str("").attr("join")(parts);
}

/// The whole number that `ngram` holds in any kind of number (2.0, `Decimal("2")` and
/// `Fraction(2)` hold 2, as a settings file or a computed value may give it), or none: a truth
/// value, a number with a fraction, NaN or an infinity holds no run length.
nb::object whole_value(Any ngram) {
  if (is_whole_number(ngram)) return nb::borrow(ngram);
  const ExactNumber exact = exact_number(ngram);
  if (exact.held != Held::number || !is_finite_exact(exact)) return nb::none();
  const auto [numerator, denominator] = unpack<2>(exact.value.attr("as_integer_ratio")());
  return equals(denominator, nb::int_(1)) ? numerator : nb::object(nb::none());
}

/// The run length: a whole number of at least 1. A run longer than a text is one run of all its
/// words, so a length beyond 64 bits is read as the longest that 64 bits hold, which answers alike.
std::int64_t run_length(Any ngram) {
  int overflow = 0;
  const nb::object whole = whole_value(ngram);
  const std::int64_t length = whole.is_none() ? 0 : index_value(whole, overflow);
  if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
  if (overflow < 0 || length < 1) {
    raise(PyExc_ValueError, "ngram must be a whole number of at least 1, not {!r}", ngram);
  }
  return length;
}

void init_explainer(Self self, Any ngram, Kwargs kwargs) {
  const std::int64_t length = run_length(ngram);
  lime_text("LimeTextExplainer").attr("__init__")(self, **kwargs);
  self.attr("ngram") = length;
}

nb::object explain_runs(Self self, Any text_instance, Any classifier_fn, nb::object labels,
                        Any top_labels, Any num_features, Any num_samples, Any distance_metric,
                        Any model_regressor) {
  if (truthy(self.attr("char_level"))) {
    raise(PyExc_ValueError, "n-grams of more than one word need word-level explanations");
  }
  const nb::object indexed = this_module().attr("IndexedNgrams")(
      text_instance, self.attr("split_expression"), self.attr("bow"), self.attr("mask_string"),
      self.attr("ngram"));
  const nb::object mapper = lime_text("TextDomainMapper")(indexed);
  const auto [data, yss, distances] =
      unpack<3>(self.attr("_LimeTextExplainer__data_labels_distances")(
          indexed, classifier_fn, num_samples, "distance_metric"_a = distance_metric));
  const nb::object first = yss[0];
  if (self.attr("class_names").is_none()) {
    nb::list names;
    for (std::size_t k = 0; k < nb::len(first); ++k) names.append(nb::str(nb::cast(k)));
    self.attr("class_names") = names;
  }
  const nb::object explanation = imported("lime.explanation", "Explanation")(
      "domain_mapper"_a = mapper, "class_names"_a = self.attr("class_names"),
      "random_state"_a = self.attr("random_state"));
  explanation.attr("predict_proba") = first;
  if (truthy(top_labels)) {
    const nb::object order = imported("numpy", "argsort")(first);
    // Sliced as LIME slices it, so that a count of any size keeps at most every label.
    const nb::object from =
        checked(PyNumber_Negative(checked(PyNumber_Index(top_labels.ptr())).ptr()));
    labels = order[nb::slice(from, nb::none(), nb::none())];
    nb::list top = nb::borrow<nb::list>(builtin("list")(labels));
    top.reverse();
    explanation.attr("top_labels") = top;
  }
  for (const nb::object& label : elements(labels)) {
    const auto [intercept, local, score, local_pred] =
        unpack<4>(self.attr("base").attr("explain_instance_with_data")(
            data, yss, distances, label, num_features, "model_regressor"_a = model_regressor,
            "feature_selection"_a = self.attr("feature_selection")));
    explanation.attr("intercept")[label] = intercept;
    explanation.attr("local_exp")[label] = local;
    explanation.attr("score") = score;
    explanation.attr("local_pred") = local_pred;
  }
  return explanation;
}

nb::object explain_instance(Self self, Any text_instance, Any classifier_fn, Any labels,
                            Any top_labels, Any num_features, Any num_samples, Any distance_metric,
                            Any model_regressor) {
  if (to_integer(self.attr("ngram")) == 1) {
    return lime_text("LimeTextExplainer")
        .attr("explain_instance")(self, text_instance, classifier_fn, labels, top_labels,
                                  num_features, num_samples, distance_metric, model_regressor);
  }
  return explain_runs(self, text_instance, classifier_fn, nb::borrow(labels), top_labels,
                      num_features, num_samples, distance_metric, model_regressor);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(lime_text, m, "LIME's text explainer, able to explain n-grams.") {
  using namespace corvane;
  m.loads({"numpy", "lime.lime_text", "lime.explanation"});
  m.define_class("IndexedNgrams", "A text indexed by its runs of n consecutive words.")
      .method("__init__", "Splits the text and indexes its runs of words.", init_ngrams,
              {"raw_string",
               {"split_expression", R"(\W+)"},
               {"bow", true},
               {"mask_string", nb::none()},
               {"ngram", 2}})
      .method("raw_string", "The text itself.", raw_string)
      .method("num_words", "The number of features.", num_words)
      .method("word", "The text of a feature.", word, {"id_"})
      .method("string_position", "The start offsets of a feature's runs.", string_position, {"id_"})
      .method("inverse_removing", "The text without the words of the given features.",
              inverse_removing, {"words_to_remove"});
  m.define_class("LimeTextExplainer", "LIME's text explainer with an n-gram size.",
                 {lime_text("LimeTextExplainer")})
      .method("__init__", "Takes LIME's settings and the n-gram size.", init_explainer,
              {{"ngram", 1}})
      .method("explain_instance", "Explains one text, by words or by runs of n words.",
              explain_instance,
              {"text_instance",
               "classifier_fn",
               {"labels", nb::make_tuple(1)},
               {"top_labels", nb::none()},
               {"num_features", 10},
               {"num_samples", 5000},
               {"distance_metric", "cosine"},
               {"model_regressor", nb::none()}});
}
