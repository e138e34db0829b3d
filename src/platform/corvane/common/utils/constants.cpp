// The enumerations of group and metric types, input data and problems.
#include "bind/bind.hpp"

// In each pair the first text names the member and the second is its value, the form in which a
// type appears as plain text.
CORVANE_MODULE(constants, m, "Enumerations of group and metric types, input data and problems.") {
  using namespace corvane;
  m.define_enum("TallionType", "Metrics group types.",
                {{"FAIRNESS", "fairness"}, {"EXPLAINABILITY", "explainability"}});
  // Name and value may differ by more than case: the member SPD has the value
  // "statistical_parity_difference", so neither can be derived from the other by changing case.
  m.define_enum(
      "FairnessMetricType", "Fairness metric types.",
      {{"SPD", "statistical_parity_difference"}, {"SED", "smoothed_empirical_differential"}});
  m.define_enum("ExplainabilityMetricType", "Explainability metric types.",
                {{"SHAP", "shap"},
                 {"LIME", "lime"},
                 {"CONTRASTIVE", "contrastive"},
                 {"PROTODASH", "protodash"},
                 {"CONTRASTIVE_ANAMOLY", "contrastive_anamoly"}});
  m.define_enum("InputDataType", "Kinds of model input.",
                {{"STRUCTURED", "structured"}, {"TEXT", "text"}, {"IMAGE", "image"}});
  m.define_enum("ProblemType", "Kinds of model output.",
                {{"BINARY", "binary"}, {"MULTICLASS", "multiclass"}, {"REGRESSION", "regression"}});
}
