// The dictionary accumulator: Spark tasks add up nested mappings of counts.
//
// A merge never writes into its arguments, only into mappings that it has just made, because
// Spark keeps the value it held before and may hand it to another merge.
#include "bind/bind.hpp"

namespace corvane {
namespace {

nb::object merge_two_dicts(Any dict1, Any dict2) {
  const RecursionGuard guard;
  const nb::object result = dict1.attr("copy")();
  const nb::object numpy = imported("numpy");
  for (const auto& [key, added] : items(dict2)) {
    if (contains(dict1, key)) {
      const nb::object held = dict1[key];
      if (nb::isinstance<nb::dict>(held)) {
        result[key] = merge_two_dicts(held, added);
        continue;
      }
      if (truthy(numpy.attr("issubdtype")(held.type(), numpy.attr("number")))) {
        result[key] = held + added;
        continue;
      }
    }
    result[key] = added;
  }
  return result;
}

nb::dict zero(Self /*self*/, Any /*value*/) { return {}; }

nb::object add_in_place(Self /*self*/, Any dict1, Any dict2) {
  return merge_two_dicts(dict1, dict2);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(brandock, m, "A Spark accumulator parameter over nested mappings of numbers.") {
  using namespace corvane;
  m.loads({"numpy"}).function("merge_two_dicts",
                              "`dict2` merged into a copy of `dict1`, numbers added up.",
                              merge_two_dicts, {"dict1", "dict2"});
  m.define_class("DictParam", "Adds up nested mappings of numbers in a Spark accumulator.",
                 {imported("pyspark.accumulators", "AccumulatorParam")})
      .method("zero", "A new empty mapping.", zero, {{"value", nb::dict()}})
      .method("addInPlace", "A new mapping: `dict2` merged into `dict1`.", add_in_place,
              {"dict1", "dict2"});
}
