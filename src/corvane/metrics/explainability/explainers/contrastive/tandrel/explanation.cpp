// The explanation of one row: pertinent positive from the engine, pertinent negative from the
// single-feature search or the engine in the configured order, and the response entity.
//
// The engine and the single-feature search work on the row's controllable features only; every
// vector they answer is widened back to all configured features with the row's own values (and
// importance 0) at the constant ones, so nothing the row may not change ever changes.
#include <algorithm>

#include "corvane/metrics/explainability/explainers/contrastive/tandrel/tandrel.hpp"
#include "support/contrastive/values.hpp"
#include "support/explainers/explainer.hpp"

namespace corvane::tandrel {
namespace {

// Has no trailing dot; the users append ".quarn" or ".onvrix".
constexpr const char* kContrastive = "corvane.metrics.explainability.explainers.contrastive";

nb::object entity(const char* name) { return imported(kEntities, name); }

/// The row's values of the named features, as one row of objects kept as they are.
nb::object data_point(Any data_row, Any names) {
  // The order of `names` decides the order of the values, so callers must pass the names in the
  // order that their model adapter expects.
  std::vector<nb::object> values;
  for (const Any name : names) values.push_back(data_row[name]);
  return contrastive::object_row(values);
}

nb::list list_of_values(Any values) {
  // The outer call builds a new list even if the values already are one, so that `widen` can
  // insert into it without altering the engine's answer.
  return nb::borrow<nb::list>(builtin("list")(plain_values(values)));
}

/// `found` as a list when it is given, none otherwise.
nb::object given_list(Any found) {
  // An empty result counts as not found and becomes none, whereas `list_unless_none` keeps an
  // empty list as an empty list.
  return given(found) ? nb::object(list_of_values(found)) : nb::none();
}

/// `found` as a list unless it is none.
nb::object list_unless_none(Any found) {
  return found.is_none() ? nb::none() : nb::object(list_of_values(found));
}

/// The constant features by ascending configured position.
std::vector<std::pair<nb::object, nb::object>> constant_features(Any transaction) {
  // The order matters to `widen`: each insertion shifts what follows it, so a position is right
  // only when the lower ones are already filled.
  auto constant = items(transaction.attr("const_features_indexes_dict"));
  std::ranges::stable_sort(constant, [](const auto& a, const auto& b) {
    return to_integer(a.second) < to_integer(b.second);
  });
  return constant;
}

/// Inserts the row's own value and an importance of 0 at each constant feature's position, in
/// place: both lists grow to all configured features.
void widen(Any transaction, Any point, Any importance) {
  // With features a, b, c, d and a and c constant, [B, D] becomes [A, B, D] after the insertion at
  // 0 and [A, B, C, D] after the one at 2. In the opposite order, C would land behind D. Both
  // lists must have controllable length on entry, and a second call would insert the constants
  // again.
  const nb::object row = transaction.attr("data_row");
  for (const auto& [name, position] : constant_features(transaction)) {
    point.attr("insert")(position, row[name]);
    importance.attr("insert")(position, nb::float_(0.0));
  }
}

/// Widens a point that the engine may not have found, with its importances, when both are there.
void widen_found(Any transaction, Any point, Any importance) {
  // A point that is none or empty stays as it is; widening it would yield a vector of constant
  // features alone that looks like a result.
  if (given(point) && !importance.is_none()) widen(transaction, point, importance);
}

nb::object label_of(Any model, Any index) {
  // An index that no scored row has won clearly is not in the map, and the class is then none
  // rather than an error.
  return index.is_none() ? nb::none() : nb::object(model.attr("label_map").attr("get")(index));
}

/// The engine's answer in `mode` for the row's controllable features.
nb::object engine_answer(Any quarn, const char* mode) {
  const nb::object transaction = quarn.attr("model").attr("transaction");
  // The point is cut to the controllable features because the engine's model adapter takes exactly
  // those columns.
  return quarn.attr("explain")(
      "test_data"_a =
          data_point(transaction.attr("data_row"), transaction.attr("controllable_features")),
      "mode"_a = mode);
}

// Fills the "pp" and "different-class" entries of the response. The pertinent positive is required
// and widened directly; the closest point of another class may be missing and then stays none.
void compute_pp(Any quarn, Any quarn_resp) {
  const nb::object model = quarn.attr("model");
  const nb::object transaction = model.attr("transaction");
  const nb::object answer = engine_answer(quarn, "pp");
  const nb::list point = list_of_values(answer["pp"]);
  const nb::list importance = list_of_values(answer["pp-feature-importance"]);
  const nb::object closest = given_list(answer["closest-point-to-pp-with-different-class"]);
  const nb::object closest_importance = list_unless_none(answer["feature-imp-closest-point"]);
  widen(transaction, point, importance);
  widen_found(transaction, closest, closest_importance);
  quarn_resp["pp"] = point;
  quarn_resp["pp-feature-importance"] = importance;
  quarn_resp["closest-point-to-pp-with-different-class"] = closest;
  quarn_resp["feature-imp-closest-point"] = closest_importance;
  // The engine answers a class index. The lookup has to follow its run, since the label map grows
  // as candidates are scored.
  quarn_resp["different-class"] = label_of(model, answer["different-class"]);
  quarn_resp["different-class-probability"] = answer["different-class-probability"];
}

void compute_quarn_pn(Any quarn, Any quarn_resp) {
  // A pertinent negative from an earlier search stands. This check, shared with the single-feature
  // search, makes whichever runs second the fallback.
  if (given(quarn_resp.attr("get")("pn"))) return;
  const nb::object model = quarn.attr("model");
  const nb::object answer = engine_answer(quarn, "pn");
  const nb::object point = given_list(answer["pn"]);
  const nb::object importance = list_unless_none(answer["pn-feature-importance"]);
  widen_found(model.attr("transaction"), point, importance);
  // Written even when nothing was found: "pn" is then none, which the check at the top of the
  // other search treats as still open.
  quarn_resp["pn"] = point;
  quarn_resp["pn-feature-importance"] = importance;
  quarn_resp["pn-class"] = label_of(model, answer["pn-class"]);
  quarn_resp["pn-probability"] = answer["pn-probability"];
}

// Searches over all configured features with a transaction and adapter of its own, and limits the
// changes by passing the allowed names separately. Its vectors therefore have full length and are
// not widened.
void compute_single_feature_pn(Self self, Any quarn, Any quarn_resp) {
  if (given(quarn_resp.attr("get")("pn"))) return;
  // When switched off, the response is left untouched and the engine's search is the sole source
  // of a pertinent negative.
  if (!truthy(self.attr("enable_single_feature_pn"))) return;
  const nb::object config = self.attr("config");
  const nb::object model = quarn.attr("model");
  const nb::object row = model.attr("transaction").attr("data_row");
  const nb::object features = config.attr("features");
  // A copy, so that replacing the request on the next line does not reach the row itself, whose
  // own request is still needed further down.
  nb::dict everything = nb::borrow<nb::dict>(builtin("dict")(row));
  everything["controllable_features"] = builtin("list")(features);
  const nb::object tandrel = imported(kModule);
  const nb::object transaction = tandrel.attr("Transaction")(
      "config"_a = config, "quarn_stats"_a = self.attr("quarn_stats"), "data_row"_a = everything);
  // This adapter has its own empty label map; what the engine's adapter has learned is not shared
  // with it.
  const nb::object adapter = tandrel.attr("QuarnModel")(
      "transaction"_a = transaction, "scoring_fn"_a = self.attr("scoring_fn"),
      "meta_values"_a = model.attr("meta_values"));
  const nb::object search = imported(std::string(kContrastive).append(".onvrix").c_str(), "Onvrix")(
      "model"_a = adapter, "base_values"_a = transaction.attr("base_values"),
      "categorical_counts"_a = transaction.attr("categorical_counts"),
      "standard_devs"_a = transaction.attr("stds"), "lower_bounds"_a = transaction.attr("lb"),
      "upper_bounds"_a = transaction.attr("ub"));
  // Read from the original row, as `everything` now names all features. A row without a request
  // may change any of them.
  nb::object to_try = requested_features(row);
  if (to_try.is_none()) to_try = features;
  const nb::object result = search.attr("explain")(
      "data"_a = data_point(everything, features), "explanation_features"_a = to_try,
      "prediction"_a = everything[config.attr("prediction_column")]);
  quarn_resp["pn"] = result.attr("get")("counterfactual");
  quarn_resp["pn-feature-importance"] = result.attr("get")("feature_importance");
  // The outcome is stored as the search gives it, without the label lookup that the engine's class
  // index goes through.
  quarn_resp["pn-class"] = result.attr("get")("outcome");
  quarn_resp["pn-probability"] = result.attr("get")("probability");
}

// The switch decides the order, not the choice: each search runs only while "pn" is still open, so
// the second one is skipped after a success.
void compute_pn(Self self, Any quarn, Any quarn_resp) {
  if (truthy(self.attr("single_feature_pn_default"))) {
    compute_single_feature_pn(self, quarn, quarn_resp);
    compute_quarn_pn(quarn, quarn_resp);
  } else {
    compute_quarn_pn(quarn, quarn_resp);
    compute_single_feature_pn(self, quarn, quarn_resp);
  }
}

nb::list features_of(Any names, Any values, Any importances, bool stripped) {
  nb::list features;
  // The values set the count, and names and importances are read at the same positions. Vectors
  // must therefore be widened before they get here, or values would appear under the wrong names.
  const std::size_t count = nb::len(values);
  for (std::size_t i = 0; i < count; ++i) {
    const nb::object name = names[nb::int_(i)];
    features.append(entity("ExplanationFeature")(
        "feature_name"_a = stripped ? name.attr("strip")() : name,
        "feature_value"_a = values[nb::int_(i)], "importance"_a = importances[nb::int_(i)]));
  }
  return features;
}

nb::object get_quarn_exp(Self self, Any quarn_resp) {
  const nb::object names = self.attr("config").attr("features");
  const auto read = [&](const char* key) { return quarn_resp.attr("get")(key); };
  // Relies on `compute_pp` having run: a response without "pp" would give none here, which has no
  // length.
  const nb::list positive = features_of(names, read("pp"), read("pp-feature-importance"), true);
  nb::list negative;
  nb::object prediction = nb::none();
  nb::object probability = nb::none();
  // Three states: false for a true pertinent negative, true for the closest point standing in for
  // one, and none when neither was found. In the last case the feature list is empty and class and
  // probability are none.
  nb::object closest_flag = nb::none();
  if (truthy(read("pn"))) {
    negative = features_of(names, read("pn"), read("pn-feature-importance"), true);
    closest_flag = nb::bool_(false);
    prediction = read("pn-class");
    probability = read("pn-probability");
  } else if (truthy(read("closest-point-to-pp-with-different-class"))) {
    negative = features_of(names, read("closest-point-to-pp-with-different-class"),
                           read("feature-imp-closest-point"), false);
    closest_flag = nb::bool_(true);
    prediction = read("different-class");
    probability = read("different-class-probability");
  }
  return entity("ContrastiveExplanation")(
      "pertinent_positive"_a = entity("PertinentPositive")(positive),
      "pertinent_negative"_a = entity("PertinentNegative")(
          "features"_a = negative, "prediction"_a = prediction, "probability"_a = probability,
          "is_pn_closest_point_to_pp"_a = closest_flag));
}

// Explanations and errors both pass through here, so the caller receives the same kind of entry
// for either.
nb::object dumped(Any explanation) {
  return entity("ContrastiveExplanationSchema")().attr("dump")(explanation);
}

nb::object error_entry(Any error) {
  return dumped(entity("ContrastiveExplanation")(
      "error"_a = explainers::row_error(
          error, "There was an error while computing the contrasive explanation. ",
          "CONTRASTIVE")));
}

}  // namespace

nb::object explain_row(Self self, Any data_row) {
  return try_except(
      [&] {
        // The setup runs inside the guarded part too, so a row with a missing meta field or an
        // unusable request gets an error entry as well.
        const nb::object meta_values = get_meta_values(self, data_row);
        const nb::object tandrel = imported(kModule);
        const nb::object transaction = tandrel.attr("Transaction")(
            "config"_a = self.attr("config"), "quarn_stats"_a = self.attr("quarn_stats"),
            "data_row"_a = data_row);
        const nb::object model = tandrel.attr("QuarnModel")(
            "transaction"_a = transaction, "scoring_fn"_a = self.attr("scoring_fn"),
            "meta_values"_a = meta_values);
        // The statistics come from the transaction, not from the explainer, because they must have
        // the same width as the candidates that the adapter accepts.
        const nb::object quarn =
            imported(std::string(kContrastive).append(".quarn").c_str(), "Quarn")(
                "model"_a = model, "base_value"_a = transaction.attr("base_values"),
                "categorical_counts"_a = transaction.attr("categorical_counts"),
                "sd"_a = transaction.attr("stds"), "lb"_a = transaction.attr("lb"),
                "ub"_a = transaction.attr("ub"), "data_size"_a = transaction.attr("data_size"),
                "debug"_a = false);
        const nb::dict quarn_resp;
        // Both steps share one engine, one adapter and one response, so labels learned here remain
        // available to the pertinent negative.
        compute_pp(quarn, quarn_resp);
        compute_pn(self, quarn, quarn_resp);
        // Dumped here, so that an entity that cannot be dumped fails its own row only.
        return dumped(get_quarn_exp(self, quarn_resp));
      },
      [](Any error) { return error_entry(error); });
}

}  // namespace corvane::tandrel
