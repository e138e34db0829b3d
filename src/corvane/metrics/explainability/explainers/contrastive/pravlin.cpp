// The model adapter interface through which the contrastive searches score candidate rows.
#include "bind/bind.hpp"

namespace corvane {
namespace {

nb::object predict(Self /*self*/, Any /*data*/) { return nb::none(); }

}  // namespace
}  // namespace corvane

CORVANE_MODULE(pravlin, m, "The model adapter interface of the contrastive explainers.") {
  using namespace corvane;
  m.define_class("Pravlin", "Scores batches of candidate rows for the contrastive searches.",
                 {imported("abc", "ABC")})
      .abstract_method("predict",
                       "Scores a two-dimensional batch of rows, one column per feature. Answers "
                       "the pair (class probabilities, predictions); the predictions may be none.",
                       predict, {"data"});
}
