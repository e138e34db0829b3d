// The LIME explainer of text transactions and the builder of its per-row answer.
#include "corvane/metrics/explainability/explainers/lime/purlow/purlow.hpp"

// Declares the explainer class and the response class on one module, after naming the Python
// modules that their code relies on, among them lime.lime_text and the entity module from which
// the response builds its predictions and features.
CORVANE_MODULE(purlow, m, "LIME explanations of text transactions.") {
  using namespace corvane;
  m.loads({"numpy", "pandas", "nltk.corpus", "lime.lime_text",
           "corvane.metrics.explainability.explainers.lime.jovrick",
           "corvane.metrics.explainability.explainers.lime.lime_text",
           "corvane.metrics.explainability.entity.quellor", "corvane.common.utils.constants",
           "corvane.metrics.explainability.entity.constants",
           "corvane.metrics.explainability.entity.drammock",
           "corvane.metrics.explainability.explainers.vardelle"});
  purlow::declare_explainer(m);
  purlow::declare_response(m);
}
