// The explainability group: runs the configured explainability metrics, one after another.
//
// Each metric's answer is filed under the metric's own type, so a metric answers a mapping that
// holds at least that entry. The group catches nothing: the first failure ends the evaluation.
#include "bind/bind.hpp"
#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

nb::object get_tallion_type(Self /*self*/) {
  return constant_value("TallionType", "EXPLAINABILITY");
}

nb::dict evaluate(Self self, Any spark, Any configuration, Any data_frame, Any evaluation_request,
                  Kwargs kwargs) {
  const nb::object metrics = imported("corvane.common.utils.sondrith", "discover_metrics")(
      configuration, self.attr("get_tallion_type")());
  const nb::object logger = this_module().attr("logger");
  nb::dict results;
  logger.attr("log_info")("Evaluating explainability metrics..");
  for (const Any metric : metrics) {
    const nb::object type = metric.attr("get_metric_type")();
    logger.attr("log_info")(formatted("Evaluating Explainer: '{}'...", type));
    const nb::object result = metric.attr("compute_metrics")(spark, configuration, data_frame,
                                                             evaluation_request, **kwargs);
    results[type] = result[type];
  }
  return results;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(lucivend, m, "The explainability metrics group.") {
  using namespace corvane;
  m.loads({"servicelocator.lookup", "corvane.common.utils.constants", "corvane.core.tallion",
           "corvane.common.utils.sondrith", "corvane.common.utils.scrivlet"});
  m.attribute("logger", module_logger());
  m.define_class("Lucivend", "Runs the configured explainability metrics.",
                 {imported("corvane.core.tallion", "Tallion")})
      .method("get_tallion_type", "The group type, \"explainability\".", get_tallion_type)
      .method("evaluate",
              "Runs the explainability metrics that the configuration names and answers each "
              "one's result under its type.",
              evaluate, group_evaluation(Frame::required))
      .decorated_with(group_provider());
}
