/*
 * Builds a Python metric class from a SampleMetric: the class name, TYPE, log line and number all
 * come from the struct, and evaluate logs the line before answering the number.
 */
#include "support/custom_quality/sample_metric.hpp"

#include "support/logging.hpp"
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

// TYPE is looked up on the instance, so a subclass that sets its own TYPE is answered with that
// one.
Text get_metric_type(Self self) { return nb::object(self.attr("TYPE")); }

}  // namespace

void declare_sample_metric(Module& m, const SampleMetric& sample) {
  m.loads({"pandas", "corvane.common.utils.scrivlet", "corvane.core.metric",
           "corvane.metrics.custom_quality_metric.impl.ostrand", "pyspark.sql",
           "servicelocator.lookup"});
  // Created once, so that every call answers the same number.
  const nb::object value = nb::float_(sample.value);
  // The closure below copies this pointer and not the characters, so the text must live as long as
  // evaluate can be called, as a string literal does.
  const char* line = sample.logged_line;
  const auto evaluate = [value, line](Self self, Any /*spark*/, ExactDict /*configuration*/,
                                      Any /*data_frame*/, ExactDict /*evaluation_request*/,
                                      ExactList /*sources*/, Kwargs /*kwargs*/) {
    module_logger().attr("log_info")(line);
    return under_metric_type(self, value);
  };
  m.define_class(
       sample.class_name, "A sample metric that answers a fixed value.",
       {imported("corvane.metrics.custom_quality_metric.impl.ostrand", "CustomQualityMetric")})
      .attribute("TYPE", sample.type)
      .method("get_metric_type", "The metric type, `TYPE`.", get_metric_type)
      .method("evaluate", "Answers the fixed value under the metric type; reads no data.", evaluate,
              metric_evaluation(Frame::optional))
      .decorated_with(metric_provider());
}

}  // namespace corvane
