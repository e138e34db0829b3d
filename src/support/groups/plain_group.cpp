/*
 * Builds a Python class, derived from `Tallion`, out of the texts and the combine rule in a
 * `PlainGroup`. Its `evaluate` discovers the metrics configured for the group's type, runs them
 * one after another and gathers their answers in one dict, which is then nested with the sources
 * under that type. An error from a metric is not caught here, so it ends the whole evaluation and
 * no partial result is answered.
 */
#include "support/groups/plain_group.hpp"

#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

nb::list compute_sources(Any /*production_df*/) { return {}; }

// For a group of type "drift" the result is {"drift": {"metrics": {...}, "sources": []}}.
nb::dict transform_metric_results(Self self, Any metric_results, Any sources) {
  nb::dict group;
  group["metrics"] = metric_results;
  group["sources"] = sources;
  nb::dict result;
  result[self.attr("get_tallion_type")()] = group;
  return result;
}

}  // namespace

void declare_plain_group(Module& m, const PlainGroup& group) {
  m.loads({"pandas", "pyspark.sql", "corvane.core.tallion", "corvane.common.utils.sondrith",
           "corvane.common.utils.scrivlet"});
  // The lambdas copy the pointers out of `group`, not a reference to it, so `group` itself may be
  // gone once the class is declared. The texts they point to must live as long as the class is
  // used.
  const char* starting = group.initializing_line;
  const auto init = [starting](Self self) {
    self.attr("logger") = module_logger();
    self.attr("logger").attr("log_info")(starting);
  };
  const char* type = group.type;
  const auto get_tallion_type = [type](Self /*self*/) { return nb::str(type); };
  const char* evaluating = group.evaluating_line;
  const PlainGroup::Combine combine = group.combine;
  const auto evaluate = [evaluating, combine](Self self, Any spark, ExactDict configuration,
                                              Any data_frame, ExactDict evaluation_request,
                                              Kwargs kwargs) {
    // One list is handed to each metric and also placed in the result, so anything a metric
    // appends to it shows up there.
    const nb::list sources = compute_sources(data_frame);
    const nb::object metrics = imported("corvane.common.utils.sondrith", "discover_metrics")(
        configuration, self.attr("get_tallion_type")());
    nb::dict values;
    self.attr("logger").attr("log_info")(evaluating);
    for (const Any metric : metrics) {
      const nb::object answer = metric.attr("compute_metrics")(
          spark, configuration, data_frame, evaluation_request, sources, **kwargs);
      if (combine == PlainGroup::Combine::whole_answer) {
        // On a shared key the later metric wins: {"a": 1} followed by {"a": 2, "b": 3} leaves
        // {"a": 2, "b": 3}.
        values.attr("update")(answer);
      } else {
        // The answer must hold an entry under the metric's own type, or the lookup raises; its
        // other entries are dropped.
        const nb::object value = answer[metric.attr("get_metric_type")()];
        values[metric.attr("get_metric_type")()] = value;
      }
    }
    return transform_metric_results(self, values, sources);
  };
  m.define_class(group.class_name, group.doc, {imported("corvane.core.tallion", "Tallion")})
      .method("__init__", "A new group; logs that it starts.", init)
      .method("get_tallion_type", "The group type.", get_tallion_type)
      .method("evaluate", "Runs the configured metrics of the group and answers their results.",
              evaluate, group_evaluation(Frame::optional));
}

}  // namespace corvane
