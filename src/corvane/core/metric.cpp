// The contract of one metric: its group type, its metric type and its evaluation.
#include "bind/bind.hpp"

namespace corvane {
namespace {

nb::object no_type(Self /*self*/) { return nb::none(); }

nb::object evaluate(Self /*self*/, Any /*spark*/, ExactDict /*configuration*/, Any /*data_frame*/,
                    ExactDict /*evaluation_request*/, ExactList /*sources*/, Kwargs /*kwargs*/) {
  return nb::none();
}

/// Groups call this, never `evaluate`, so that every metric's answer is checked the same way.
ExactDict compute_metrics(Self self, Any spark, ExactDict configuration, Any data_frame,
                          ExactDict evaluation_request, ExactList sources, Kwargs kwargs) {
  return self.attr("evaluate")(spark, configuration, data_frame, evaluation_request, sources,
                               **kwargs);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(metric, m, "The abstract metric.") {
  using namespace corvane;
  const auto parameters = [] {
    return Parameters{"spark",
                      "configuration",
                      {"data_frame", nb::none()},
                      {"evaluation_request", nb::dict()},
                      {"sources", nb::list()}};
  };
  m.define_class("Metric", nullptr, {imported("abc", "ABC")})
      .abstract_method("get_tallion_type", "The type of the metrics group of the metric.", no_type)
      .abstract_method("get_metric_type", "The metric type, which keys the metric's result.",
                       no_type)
      .abstract_method("evaluate",
                       "Evaluates the metric. Answers a mapping from the metric name to its "
                       "results.",
                       evaluate, parameters())
      .method("compute_metrics", "Runs `evaluate` and answers its mapping.", compute_metrics,
              parameters());
}
