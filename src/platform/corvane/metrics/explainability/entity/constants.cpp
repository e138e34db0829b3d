// The enumerations of the explainers' settings.
#include "bind/bind.hpp"

namespace corvane {
namespace {

// Iterating the class yields its members, and each contributes its value rather than itself, so
// ShapAggregationMethod.values() gives the strings "mean_abs", "max_abs" and "mean_sq".
nb::list values(Self cls) {
  nb::list result;
  for (const Any member : cls) result.append(member.attr("value"));
  return result;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(constants, m, "Enumerations of the explainers' settings.") {
  using namespace corvane;
  // Each pair is a member's name, then its value. The response dump replaces a member with its
  // value, so changing the second string changes what a dump writes.
  m.define_enum("ShapAlgorithm", "SHAP algorithms.", {{"KERNEL", "kernel"}, {"TREE", "tree"}});
  m.define_enum("ShapAggregationMethod", "Aggregations of SHAP values into global importances.",
                {{"MEAN_ABS", "mean_abs"}, {"MAX_ABS", "max_abs"}, {"MEAN_SQ", "mean_sq"}})
      .class_method("values", "The values of all aggregation methods.", values);
  m.define_enum("ExplanationType", "Explanations of one row, or of a data set.",
                {{"LOCAL", "local"}, {"GLOBAL", "global"}});
  // NONE holds the string "none", not Python's None, so a dump keeps it as text instead of leaving
  // the field out.
  m.define_enum("LimeFeatureSelection", "LIME's feature selection methods.",
                {{"FORWARD_SELECTION", "forward_selection"},
                 {"HIGHEST_WEIGHTS", "highest_weights"},
                 {"LASSO_PATH", "lasso_path"},
                 {"NONE", "none"},
                 {"AUTO", "auto"}});
  m.define_enum(
      "ImageHeuristic", "Ways to pick the segments of an outcome image.",
      {{"DEFAULT", "default"},
       {"TOP_5_POSITIVE_TOP_5_NEGATIVE", "top_5_positive_top_5_negative"},
       {"TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD", "top_5_positive_top_5_negative_threshold"}});
  // A plain number on the module, read without `.value`.
  m.attribute("FEATURES_COUNT", 10);
}
