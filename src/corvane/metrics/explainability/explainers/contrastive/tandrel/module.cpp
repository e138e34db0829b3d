// The tabular contrastive explainer: pertinent positives and negatives of tabular rows.
//
// Each row gets its own transaction, model adapter and engine, so a row's entry does not depend
// on the rows before it; only the configuration, the prepared statistics and the scoring function
// are shared. A failing row answers its error entry and the next row goes on.
#include "corvane/metrics/explainability/explainers/contrastive/tandrel/tandrel.hpp"
#include "support/explainers/explainer.hpp"

namespace corvane::tandrel {
namespace {

constexpr const char* kConstants = "corvane.common.utils.constants";

/// A missing switch is on; any other value counts by its truth.
nb::object switch_value(Self /*self*/, Any value) {
  return nb::bool_(value.is_none() || truthy(value));
}

bool is_supported(Self self) {
  return explainers::supports(self, "STRUCTURED", "CONTRASTIVE",
                              explainers::Problems::classification);
}

void initialize(Self self) {
  explainers::require_distinct_features(self.attr("config"));
  const nb::object block = explainers::parameter_block(self.attr("config"), nb::str("contrastive"));
  self.attr("single_feature_pn_default") = block.attr("get")("single_feature_pn_default");
  self.attr("enable_single_feature_pn") = block.attr("get")("enable_single_feature_pn");
  self.attr("quarn_stats") = validate_and_get_stats(self);
}

nb::list explain_data(Self self, Any data, Any scoring_fn) {
  return explainers::explain_rows(self, data, scoring_fn, prepare_data, explain_row);
}

}  // namespace
}  // namespace corvane::tandrel

CORVANE_MODULE(tandrel, m, "The tabular contrastive explainer.") {
  using namespace corvane;
  using namespace corvane::tandrel;
  m.loads({"numpy", "pandas", "corvane.metrics.explainability.explainers.contrastive.pravlin",
           "corvane.metrics.explainability.explainers.contrastive.quarn",
           "corvane.metrics.explainability.explainers.contrastive.onvrix",
           "corvane.metrics.explainability.entity.quellor", kConstants,
           "corvane.metrics.explainability.explainers.vardelle", kEntities});
  m.define_class("Tandrel",
                 "Contrastive explanations of tabular rows: pertinent positives and negatives.",
                 {explainers::base_class()})
      .method("__init__", "An explainer of the configuration.", explainers::init_base, {"quellor"})
      .setting("single_feature_pn_default",
               "Whether the single-feature counterfactual is tried before the engine's pertinent "
               "negative.",
               switch_value)
      .setting("enable_single_feature_pn",
               "Whether the single-feature counterfactual may give the pertinent negative.",
               switch_value)
      .method("is_supported",
              "True for structured input with the contrastive metric type and a problem type "
              "other than regression.",
              is_supported)
      .method("initialize", "Reads the switches and prepares the training statistics.", initialize)
      .method("explain_data", "One entry for each row of the data frame, in row order.",
              explain_data, {"data", "scoring_fn"})
      .method("explain_row", "The entry of one prepared row: its explanation or its error.",
              explain_row, {"data_row"});
  declare_transaction(m);
  declare_quarn_model(m);
}
