/*
 * Rebuilds shap Explanation objects from the plain mappings of a stored response. The per-row
 * entries are stacked into arrays and split by class where they have a class axis, while the
 * global importances become one object per aggregation method. The two halves share no state and
 * meet only in the final mapping, keyed by the values of ExplanationType.
 */
#include "corvane/metrics/explainability/explainers/shap/ombrith/stored.hpp"

namespace corvane::ombrith {
namespace {

nb::object lookup(Any mapping, const char* key) { return mapping.attr("get")(key); }

nb::list local_explanations(Any entries) {
  nb::list result;
  if (!truthy(entries)) return result;
  const nb::object numpy = imported("numpy");
  const nb::object explanation = imported("shap", "Explanation");
  // The first entry's feature names serve every object. The loop below iterates entries again from
  // the start, so a one-shot iterator would lose its first row here.
  const nb::object names = lookup(nb::iter(entries).attr("__next__")(), "feature_names");
  nb::list shap_values;
  nb::list base_values;
  nb::list feature_values;
  for (const Any entry : entries) {
    shap_values.append(lookup(entry, "shap_values"));
    base_values.append(lookup(entry, "base_values"));
    feature_values.append(lookup(entry, "feature_values"));
  }
  nb::object values = numpy.attr("asarray")(shap_values);
  const nb::object bases = numpy.attr("asarray")(base_values);
  // Entries of a classification hold (class, feature) a row: one object a class.
  if (to_integer(values.attr("ndim")) != 3) {
    result.append(explanation("values"_a = values, "base_values"_a = bases,
                              "data"_a = numpy.attr("asarray")(feature_values),
                              "feature_names"_a = names));
    return result;
  }
  // With 5 entries, 3 classes and 4 features, values of shape (5, 3, 4) become class first, and
  // values[k] is the 5 by 4 block of class k. The bases stay entry first, so [:, k] picks that
  // class's 5 numbers.
  values = values.attr("transpose")(imported(module_name(), "CLASS_FIRST_AXES"));
  const std::size_t classes = nb::len(values);
  for (std::size_t position = 0; position < classes; ++position) {
    const nb::object column =
        nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position);
    result.append(
        explanation("values"_a = values[nb::int_(position)], "base_values"_a = bases[column],
                    "data"_a = numpy.attr("asarray")(feature_values), "feature_names"_a = names));
  }
  return result;
}

nb::dict global_explanations(Any global) {
  const nb::object numpy = imported("numpy");
  const nb::object explanation = imported("shap", "Explanation");
  nb::dict result;
  const nb::object methods =
      imported("corvane.metrics.explainability.entity.constants", "ShapAggregationMethod");
  for (const Any method : methods.attr("values")()) {
    const nb::object importances = global.attr("get")(method);
    // A method without stored importances gets no key.
    if (!truthy(importances)) continue;
    nb::list rows;
    // The one-element list adds a leading axis of length 1: [0.2, 0.3] becomes an array of shape
    // (1, 2).
    for (const Any importance : importances)
      rows.append(numpy.attr("asarray")(list_of({importance})));
    result[method] =
        explanation("values"_a = rows, "feature_names"_a = lookup(global, "feature_names"));
  }
  result["class_names"] = lookup(global, "class_names");
  return result;
}

}  // namespace

nb::dict get_ombrith(Self /*cls*/, Any metrics_result) {
  const nb::list local = local_explanations(lookup(metrics_result, "explanations"));
  const nb::dict global = global_explanations(lookup(metrics_result, "global_explanation"));
  const nb::object types =
      imported("corvane.metrics.explainability.entity.constants", "ExplanationType");
  nb::dict result;
  result[types.attr("LOCAL").attr("value")] = local;
  result[types.attr("GLOBAL").attr("value")] = global;
  return result;
}

}  // namespace corvane::ombrith
