#include "bind/module.hpp"

// nanobind's entry point starts its runtime. It would also report every failure of a module's body
// as an ImportError, Ctrl-C included, so the body is left empty here and the declarations run as a
// second step of the same module definition.
NB_MODULE(nanobind_runtime, module) { static_cast<void>(module); }

namespace corvane {
namespace {

void (*declarations)(Module&) = nullptr;
std::string dotted_name;

int run_declarations(PyObject* target) noexcept {
  try {
    dotted_name = to_utf8(checked(PyModule_GetNameObject(target)));
    Module module(target);
    declarations(module);
    return 0;
  } catch (const std::exception&) {
    detail::set_python_error();
    return -1;
  }
}

}  // namespace

PyObject* detail::module_definition(const char* name, const char* doc, void (*declare)(Module&)) {
  auto* definition = reinterpret_cast<PyModuleDef*>(PyInit_nanobind_runtime());
  static std::vector<PyModuleDef_Slot> steps;
  if (definition != nullptr && steps.empty()) {
    for (const auto* step = definition->m_slots; step->slot != 0; ++step) steps.push_back(*step);
    steps.push_back({Py_mod_exec, reinterpret_cast<void*>(run_declarations)});
    steps.push_back({0, nullptr});
    definition->m_name = name;
    definition->m_doc = doc;
    definition->m_slots = steps.data();
    declarations = declare;
  }
  return reinterpret_cast<PyObject*>(definition);
}

const char* module_name() { return dotted_name.c_str(); }

nb::object this_module() { return imported(module_name()); }

Module& Module::loads(std::initializer_list<const char*> modules) {
  for (const char* name : modules) imported(name);
  return *this;
}

Module& Module::attribute(const char* name, const Value& value) {
  nb::setattr(module_, name, value);
  return *this;
}

Module& Module::function(const char* name, const char* doc, Body body, Parameters parameters) {
  const Address address{.module = nb::str(module_name()), .qualified_name = name, .suffix = {}};
  return attribute(name, make_function(address, doc, std::move(body), std::move(parameters)));
}

Class Module::define_class(const char* name, const char* doc, std::initializer_list<Value> bases) {
  // `type` hands the work to the bases' metaclass where they have one.
  const nb::object type = builtin("type")(
      name, nb::tuple(list_of(bases)), dict_of({{"__module__", module_name()}, {"__doc__", doc}}));
  attribute(name, type);
  return {module_, type};
}

Class Module::define_enum(const char* name, const char* doc, std::initializer_list<Entry> members) {
  const nb::object type =
      imported("enum", "Enum")(name, dict_of(members), "module"_a = module_name());
  type.attr("__doc__") = doc;
  attribute(name, type);
  return {module_, type};
}

}  // namespace corvane
