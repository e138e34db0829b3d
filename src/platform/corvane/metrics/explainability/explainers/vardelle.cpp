// The explainer base: every explainer is created with a configuration and answers `explain`.
//
// `explain` prepares the explainer afresh on every call, so settings changed on the configuration
// between calls take effect. Whether the configuration suits the explainer is the caller's
// question (`is_supported`); `explain` does not ask it, so callers choose among explainers first.
#include "bind/bind.hpp"

namespace corvane {
namespace {

void init(Self self, Any quellor) { self.attr("config") = quellor; }

nb::object explain(Self self, Any data, Kwargs kwargs) {
  self.attr("initialize")();
  return self.attr("explain_data")(data, **kwargs);
}

nb::object nothing(Self /*self*/) { return nb::none(); }

nb::object explain_nothing(Self /*self*/, Any /*data*/, Kwargs /*kwargs*/) { return nb::none(); }

}  // namespace
}  // namespace corvane

CORVANE_MODULE(vardelle, m, "The explainer base.") {
  using namespace corvane;
  m.loads({"corvane.metrics.explainability.entity.quellor"});
  m.define_class("Vardelle", "An explainer of the transactions of one configured model.",
                 {imported("abc", "ABC")})
      .method("__init__", "An explainer of the configuration, kept as `config`.", init, {"quellor"})
      .method("explain",
              "Prepares the explainer, then answers what `explain_data` answers for the data and "
              "the further keywords.",
              explain, {"data"})
      .abstract_method("is_supported", "Whether the configured input can be explained.", nothing)
      .abstract_method("initialize", "Reads the settings of the configuration.", nothing)
      .abstract_method("explain_data", "The explanation of every row of the data.", explain_nothing,
                       {"data"});
}
