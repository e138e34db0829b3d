// Lookups in job arguments.
#include "bind/bind.hpp"

namespace corvane {
namespace {

// None for the arguments reads as no arguments and gives the fallback; in a dict, a key that holds
// None still gives None.
nb::object get(Any params, Any key, Any fallback) {
  if (params.is_none()) return nb::borrow(fallback);
  // The test is for a `get` attribute, not for a dict, so other mapping types pass too.
  if (!has_attribute(params, "get")) {
    raise(PyExc_ValueError, "the arguments holding {!r} must be a mapping, not {}", key,
          kind_name(params));
  }
  return params.attr("get")(key, fallback);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(param_utils, m, "Lookups in job arguments.") {
  using namespace corvane;
  m.function("get", "The value under `key`, or `default` when the key is absent.", get,
             {"params", "key", {"default", nb::none()}});
}
