// The transformer lookup: the transformer classes by name, and a configuration's definition.
#include "bind/bind.hpp"

namespace corvane {
namespace {

void collect(Any base, const nb::dict& classes) {
  const RecursionGuard guard;
  for (const Any subclass : base.attr("__subclasses__")()) {
    classes[subclass.attr("__name__").attr("lower")()] = subclass;
    collect(subclass, classes);
  }
}

/// Every class derived from `base`, keyed by its lower-cased name, once every module of the
/// transformers package is loaded.
nb::dict get_all_classes(Any base) {
  const nb::object package = imported("corvane.metrics.fairness.transformers");
  const nb::object walk = imported("pkgutil", "walk_packages");
  for (const Any found : walk(package.attr("__path__"), "corvane.metrics.fairness.transformers.")) {
    imported("importlib", "import_module")(found.attr("name"));
  }
  nb::dict classes;
  collect(base, classes);
  return classes;
}

nb::tuple get_transfomer_definition(Any configuration) {
  nb::object definition = configuration.attr("get")("transformer");
  if (definition.is_none()) definition = nb::dict();
  return nb::make_tuple(definition.attr("get")("name"), definition.attr("get")("parameters"),
                        definition.attr("get")("columns"));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(utils, m, "The transformer classes by name, and a configuration's transformer.") {
  using namespace corvane;
  m.function("get_all_classes", "The classes derived from `base`, by lower-cased name.",
             get_all_classes, {"base"})
      .function("get_transfomer_definition",
                "The name, parameters and columns of the configuration's \"transformer\".",
                get_transfomer_definition, {"configuration"});
}
