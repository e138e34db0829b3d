// The LIME explainer of tabular transactions, over a background drawn from training statistics.
//
// LIME's tabular explainer needs training rows to learn each feature's spread. Only statistics
// are at hand, so a seeded background is drawn from them: a numeric feature from a normal law of
// its base value and spread, kept within its range, and a categorical one from its category
// counts, coded by the category's place. The caller's model sees rows in their own values again,
// one data frame of the configured features per batch, with the row's meta values.
#include <algorithm>
#include <limits>

#include "bind/bind.hpp"
#include "support/explainers/answers.hpp"
#include "support/explainers/explainer.hpp"
#include "support/lime/explainer.hpp"

namespace corvane {
namespace {

// Explains each row of a table by fitting LIME's local model around it and turning the weights
// into prediction entries. explain_data builds the category lists, the background and one LIME
// explainer, then passes every record to explain_row. That codes the record as numbers and lets
// LIME call back into score_rows, which decodes the samples and asks the caller's model. The
// category lists are shared by all these steps, because a code is a place in them. The scoring
// function, the current row's meta values and the classes last predicted travel as attributes of
// self, so rows must be explained one after another.
constexpr std::size_t background_rows = 1000;

nb::object numpy(const char* name) { return imported("numpy", name); }

nb::object entity(const char* name) {
  return imported("corvane.metrics.explainability.entity.drammock", name);
}

bool is_supported(Self self) { return lime::supports(self, "STRUCTURED"); }

// Must run before explain_data, which reads these attributes. The fallbacks of 10 features and
// 5000 samples equal LIME's own defaults, and "auto" leaves the choice of selection method to
// LIME.
void initialize(Self self) {
  const nb::object block = lime::parameter_block(self.attr("config"));
  self.attr("features_count") = lime::count_or(block.attr("get")("features_count"), 10);
  self.attr("perturbations_count") = lime::count_or(block.attr("get")("perturbations_count"), 5000);
  const nb::object selection = block.attr("get")("feature_selection");
  self.attr("feature_selection") = selection.is_none() ? nb::object(nb::str("auto")) : selection;
}

/// For each categorical position, its categories in the order of their counts' keys.
nb::dict category_lists(Self self) {
  const nb::object config = self.attr("config");
  const nb::object counts = config.attr("get_stats")(list_of({"categorical_counts"}))
                                .attr("get")("categorical_counts", nb::dict());
  const nb::object positions = config.attr("features_indexes");
  nb::dict categories;
  for (const nb::object& name : elements(config.attr("categorical_features"))) {
    // The position is looked up among the configured features, so a categorical feature has to be
    // listed there too.
    const nb::object position = positions[name];
    const nb::object known = counts.attr("get")(position, nb::dict());
    categories[position] = builtin("list")(known);
  }
  return categories;
}

// A statistic can be absent as a whole, absent for this position or stored as none; all three
// cases give the fallback.
nb::object statistic(Any stats, const char* name, Any position, double fallback) {
  const nb::object values = stats.attr("get")(name, nb::dict());
  const nb::object value = values.attr("get")(position);
  return value.is_none() ? nb::object(nb::float_(fallback)) : value;
}

nb::object background(Self self, Any categories) {
  const nb::object config = self.attr("config");
  const nb::object stats = config.attr("get_stats")(
      list_of({"base_values", "stds", "mins", "maxs", "categorical_counts"}));
  // The fixed seed makes equal statistics give an equal background. Features draw from one
  // generator in turn, so changing their order or adding one changes the draws of those after it.
  const nb::object draws = numpy("random").attr("default_rng")(7);
  nb::list columns;
  const std::size_t count = nb::len(nb::object(config.attr("features")));
  for (std::size_t position = 0; position < count; ++position) {
    const nb::int_ at(position);
    if (contains(categories, at)) {
      const nb::object known = categories[at];
      const nb::object counts = stats.attr("get")("categorical_counts", nb::dict())[at];
      nb::list weights;
      // Weights follow the order of the category list, so that the place drawn below is also the
      // category's code.
      for (const nb::object& category : elements(known)) weights.append(counts[category]);
      // The choice needs probabilities that sum to one: counts of 30 and 10 become 0.75 and 0.25,
      // and the draws are the places 0 and 1.
      const nb::object probabilities = numpy("asarray")(weights, "float64");
      columns.append(draws.attr("choice")(nb::len(known), background_rows,
                                          "p"_a = probabilities / probabilities.attr("sum")()));
      continue;
    }
    const nb::object mean = statistic(stats, "base_values", at, 0.0);
    // Without a spread the feature is constant at its base value. The absolute value is taken
    // below because numpy refuses a negative scale.
    const nb::object spread = statistic(stats, "stds", at, 0.0);
    const nb::object drawn = draws.attr("normal")(mean, builtin("abs")(spread), background_rows);
    // Draws outside the range move to its nearest end: with a maximum of 60, a draw of 75 becomes
    // 60. A missing bound is infinite and so cuts nothing.
    columns.append(
        numpy("clip")(drawn, statistic(stats, "mins", at, -std::numeric_limits<double>::infinity()),
                      statistic(stats, "maxs", at, std::numeric_limits<double>::infinity())));
  }
  return numpy("column_stack")(columns).attr("astype")("float64");
}

/// The row's values coded as the background is: categories by their place. A missing number is
/// NaN, as a float64 column holds it, whichever kind of column held it: nullable and Arrow
/// columns give their rows None or pandas' NA for it.
nb::object coded_row(Self self, Any data_row, Any categories) {
  const nb::object missing = imported("pandas", "NA");
  nb::list values;
  std::size_t position = 0;
  for (const nb::object& name : elements(self.attr("config").attr("features"))) {
    const nb::object value = data_row[name];
    // Positions advance with the configured features, not with the record's own column order, so
    // each value lands in the column that the background uses for it.
    const nb::int_ at(position++);
    if (contains(categories, at)) {
      const nb::object known = categories[at];
      if (!contains(known, value)) known.attr("append")(value);
      values.append(known.attr("index")(value));
    } else if (value.is_none() || value.is(missing)) {
      values.append(std::numeric_limits<double>::quiet_NaN());
    } else {
      // Text that spells a number is converted too, "3.5" to 3.5; other text raises and fails this
      // row.
      values.append(builtin("float")(value));
    }
  }
  return numpy("asarray")(values, "float64");
}

/// LIME's samples in the caller's values, scored by the caller's model.
nb::object score_rows(Self self, Any samples, Any categories, std::size_t classes) {
  const nb::object config = self.attr("config");
  nb::dict columns;
  std::size_t position = 0;
  for (const nb::object& name : elements(config.attr("features"))) {
    const nb::int_ at(position);
    const nb::object column =
        samples[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at)];
    if (contains(categories, at)) {
      const nb::object known = numpy("asarray")(categories[at], "object");
      // Codes come back as floats, so they are rounded and made integers before they index the
      // list: 2.0 picks the third category. The object array keeps each category's own type, which
      // the model expects.
      columns[name] = known[numpy("rint")(column).attr("astype")("int64")];
    } else {
      columns[name] = column;
    }
    ++position;
  }
  const nb::object frame = imported("pandas", "DataFrame")(columns);
  const explainers::ScoringAnswer answer =
      explainers::read_answer(self.attr("scoring_fn")(frame, self.attr("meta_values")), config,
                              nb::len(frame), {"rows", false, false, false, classes});
  const nb::object matrix = answer.probabilities;
  // When the model answers probabilities alone, the predicted class is the position of the
  // largest: 0.2 and 0.8 give class 1.
  const nb::object predicted =
      answer.predictions.is_none() ? numpy("argmax")(matrix, "axis"_a = 1) : answer.predictions;
  // Replaced on every scoring call; others_label reads it once LIME has scored the same row's
  // samples.
  self.attr("possible_predictions") = explainers::classes_of(predicted);
  return matrix;
}

nb::list explanation_features(Self self, Any weighted) {
  const nb::object jovrick =
      imported("corvane.metrics.explainability.explainers.lime.jovrick", "Jovrick");
  const std::vector<nb::object> categorical =
      elements(self.attr("config").attr("categorical_features"));
  nb::list features;
  for (const nb::object& pair : elements(jovrick.attr("normalize_feature_weights")(weighted))) {
    const nb::object description = pair[0];
    bool is_categorical = false;
    for (const nb::object& name : categorical) {
      // LIME describes a categorical feature as name=value and a binned number as a range.
      // Including the equals sign keeps "color" from matching "color_code=3".
      is_categorical =
          is_categorical || truthy(description.attr("startswith")(nb::str(name) + nb::str("=")));
    }
    const nb::object feature = jovrick.attr("get_feature_object")(
        list_of({description, nb::object(pair[1])}), is_categorical, true);
    nb::dict fields;
    for (const char* field : {"feature_name", "feature_value", "feature_range"}) {
      // Only the fields that the feature object really has are passed on, so the others keep the
      // entry's own defaults.
      if (has_attribute(feature, field)) fields[field] = feature.attr(field);
    }
    fields["weight"] = pair[1];
    features.append(entity("ExplanationFeature")(**fields));
  }
  return features;
}

// Names the outcome opposite the prediction. For a binary problem this is the first class among
// the sampled predictions that differs: with 0 and 1 seen and 1 predicted, it is 0. If the samples
// all got the predicted class, or the problem is not binary, the answer is "Others".
nb::object others_label(Self self, Any prediction) {
  const nb::object binary =
      imported("corvane.common.utils.constants", "ProblemType").attr("BINARY");
  if (self.attr("config").attr("problem_type").is(binary)) {
    for (const nb::object& candidate : elements(self.attr("possible_predictions"))) {
      if (!equals(candidate, prediction)) return candidate;
    }
  }
  return nb::str("Others");
}

nb::object explain_row(Self self, Any explainer, Any data_row, Any categories) {
  const nb::object config = self.attr("config");
  return lime::answer_of("LimeExplanationSchema", [&] {
    // Set before LIME runs, since score_rows reads the meta values from self and would otherwise
    // send those of the previous row.
    self.attr("meta_values") = lime::meta_values(config, data_row);
    const nb::object cell = data_row.attr("get")(config.attr("probability_column"));
    const nb::object probabilities = lime::probability_vector(cell);
    const nb::list labels = lime::max_positions(probabilities);
    const std::size_t classes = lime::class_count(cell);
    const nb::object scorer = callback("scoring_fn",
                                       [self, categories, classes](Any rows) {
                                         return score_rows(self, rows, categories, classes);
                                       },
                                       {"data"});
    const nb::object lime_explanation = explainer.attr("explain_instance")(
        coded_row(self, data_row, categories), scorer, "labels"_a = labels,
        "num_features"_a = self.attr("features_count"),
        "num_samples"_a = self.attr("perturbations_count"));
    // LIME fits a local model for each requested label, but only the first is reported. Weights
    // can be listed only for a label that was requested above.
    const nb::object label = labels[0];
    const nb::object weighted = lime_explanation.attr("as_list")("label"_a = label);
    const nb::object probability = lime::rounded_probability(lime::largest(probabilities));
    const nb::object prediction = data_row.attr("get")(config.attr("prediction_column"));
    const nb::object entry = entity("Prediction");
    return entity("LimeExplanation")(
        "predictions"_a = list_of(
            {entry("value"_a = prediction,
                   "explanation_features"_a = explanation_features(self, weighted),
                   "probability"_a = probability),
             entry("value"_a = others_label(self, prediction),
                   "explanation_features"_a = nb::none(),
                   "probability"_a = lime::rounded_probability(nb::int_(1) - probability))}));
  });
}

nb::list explain_data(Self self, Any data, Any scoring_fn) {
  explainers::require_distinct_meta_fields(self.attr("config"));
  self.attr("scoring_fn") = scoring_fn;
  // Cleared so that classes from an earlier call are not taken for this one's.
  self.attr("possible_predictions") = nb::list();
  const nb::object config = self.attr("config");
  const nb::dict categories = category_lists(self);
  nb::list positions;
  nb::dict names;
  for (const auto& [position, known] : items(categories)) {
    positions.append(position);
    nb::list texts;
    // LIME wants display texts, placed by code. They go into a separate list because the category
    // list must keep the original values for decoding.
    for (const nb::object& category : elements(known)) texts.append(nb::str(category));
    names[position] = texts;
  }
  // One explainer serves all rows. Its bins for numeric features are learned from the background,
  // and its random state runs on from row to row, so a repeated call gives the same samples but
  // reordered rows may not.
  const nb::object explainer = imported("lime.lime_tabular", "LimeTabularExplainer")(
      background(self, categories), "mode"_a = "classification",
      "feature_names"_a = config.attr("features"), "categorical_features"_a = positions,
      "categorical_names"_a = names, "discretize_continuous"_a = true, "random_state"_a = 7,
      "feature_selection"_a = self.attr("feature_selection"));
  nb::list results;
  // Records are plain mappings from column to value, which lets explain_row read optional columns
  // with get. Data without rows gives an empty list.
  for (const nb::object& record : elements(data.attr("to_dict")("records"))) {
    results.append(explain_row(self, explainer, record, categories));
  }
  return results;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(corbinet, m, "LIME explanations of tabular transactions.") {
  using namespace corvane;
  m.loads({"numpy", "pandas", "lime.lime_tabular",
           "corvane.metrics.explainability.explainers.lime.jovrick",
           "corvane.metrics.explainability.entity.drammock",
           "corvane.metrics.explainability.explainers.vardelle"});
  m.define_class("Corbinet", "Explains tabular transactions with LIME.",
                 {imported("corvane.metrics.explainability.explainers.vardelle", "Vardelle")})
      .method("is_supported", "Whether the configuration asks for LIME on structured data.",
              is_supported)
      .method("initialize", "Reads the \"lime\" parameter block.", initialize)
      .method("explain_data", "Explains every row; a failed row answers its error entry.",
              explain_data, {"data", "scoring_fn"});
}
