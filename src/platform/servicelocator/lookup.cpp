// The service registry: classes register under an interface, and lookups answer new instances.
//
// Instances come in the order of their module and class names, so that results do not depend on
// the order in which the file system lists the modules.
#include <algorithm>

#include "bind/bind.hpp"

namespace corvane {
namespace {

void init(Self self) { self.attr("providers") = nb::dict(); }

nb::object register_provider(Self self, Any interface, Any provider) {
  const nb::object providers = self.attr("providers");
  const nb::object registered = providers.attr("setdefault")(interface, nb::list());
  bool known = false;
  for (const Any existing : registered) known = known || existing.is(provider);
  if (!known) registered.attr("append")(provider);
  return nb::borrow(provider);
}

nb::list lookup_all(Self self, Any interface) {
  struct Provider {
    std::string module;
    std::string name;
    nb::object type;
  };
  std::vector<Provider> providers;
  for (const Any type : self.attr("providers").attr("get")(interface, nb::list())) {
    providers.push_back(
        {text_of(type.attr("__module__")), text_of(type.attr("__qualname__")), nb::borrow(type)});
  }
  std::ranges::sort(providers, {}, [](const Provider& p) { return std::tie(p.module, p.name); });
  nb::list instances;
  for (const Provider& provider : providers) instances.append(provider.type());
  return instances;
}

nb::object service_provider(Any interface) {
  const nb::object registry = imported("servicelocator.lookup", "global_lookup");
  return imported("functools", "partial")(registry.attr("register"), interface);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(lookup, m, "The service registry.") {
  using namespace corvane;
  const Value registry =
      m.define_class("ServiceLookup", "Classes registered under interfaces.")
          .method("__init__", "An empty registry.", init)
          .method("register", "Registers the class under the interface and answers the class.",
                  register_provider, {"interface", "provider"})
          .method("lookup_all", "A new instance of every class registered under the interface.",
                  lookup_all, {"interface"})
          .type();
  m.attribute("global_lookup", Any(registry)());
  m.function("service_provider", "A class decorator that registers the class under the interface.",
             service_provider, {"interface"});
}
