// The contract of one metrics group: its group type and its evaluation.
#include "bind/bind.hpp"

namespace corvane {
namespace {

nb::object get_tallion_type(Self /*self*/) { return nb::none(); }

nb::object evaluate(Self /*self*/, Any /*spark*/, ExactDict /*configuration*/, Any /*data_frame*/,
                    ExactDict /*evaluation_request*/, Kwargs /*kwargs*/) {
  return nb::none();
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(tallion, m, "The abstract metrics group.") {
  using namespace corvane;
  m.define_class("Tallion", nullptr, {imported("abc", "ABC")})
      .abstract_method("get_tallion_type", "The group type.", get_tallion_type)
      .abstract_method("evaluate",
                       "Dispatches the evaluation to the group's metrics and answers a mapping of "
                       "the results of all of them.",
                       evaluate,
                       {"spark",
                        "configuration",
                        {"data_frame", nb::none()},
                        {"evaluation_request", nb::dict()}});
}
