/*
 * Builds parameter lists, one-entry answers and registering decorators out of Python objects that
 * are looked up by module and name when a function is called. Both provider functions take one
 * path, which fetches the interface class first and then hands it to the service locator to get
 * the decorator.
 */
#include "support/registered_metric.hpp"

namespace corvane {
namespace {

Parameter frame_parameter(Frame frame) {
  // The None default is what lets a caller leave the argument out.
  if (frame == Frame::optional) return {"data_frame", nb::none()};
  return {"data_frame"};
}

nb::object provider_of(const char* module, const char* interface) {
  return imported("servicelocator.lookup", "service_provider")(imported(module, interface));
}

}  // namespace

Parameters metric_evaluation(Frame frame) {
  return {"spark",
          "configuration",
          frame_parameter(frame),
          {"evaluation_request", nb::dict()},
          {"sources", nb::list()}};
}

Parameters group_evaluation(Frame frame) {
  return {"spark", "configuration", frame_parameter(frame), {"evaluation_request", nb::dict()}};
}

nb::dict under_metric_type(Self metric, Any value) {
  nb::dict answer;
  answer[metric.attr("get_metric_type")()] = value;
  return answer;
}

nb::object constant_value(const char* enumeration, const char* member) {
  return imported("corvane.common.utils.constants", enumeration).attr(member).attr("value");
}

nb::object metric_provider() { return provider_of("corvane.core.metric", "Metric"); }

nb::object group_provider() { return provider_of("corvane.core.tallion", "Tallion"); }

}  // namespace corvane
