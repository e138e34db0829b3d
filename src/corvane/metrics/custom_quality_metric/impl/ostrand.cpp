// The base of the custom quality metrics: it fixes their group type.
#include "bind/bind.hpp"

namespace corvane {
namespace {

std::string get_tallion_type(Self /*self*/) { return "custom_quality_metric"; }

}  // namespace
}  // namespace corvane

CORVANE_MODULE(ostrand, m, "The base of the custom quality metrics.") {
  using namespace corvane;
  m.define_class("CustomQualityMetric", "A metric of the custom quality group.",
                 {imported("corvane.core.metric", "Metric")})
      .method("get_tallion_type", "The group type, \"custom_quality_metric\".", get_tallion_type);
}
