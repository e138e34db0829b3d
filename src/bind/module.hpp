// The entry point of a compiled module, and the declaration of what the module offers.
#pragma once

#include "bind/class.hpp"

namespace corvane {

class Module {
 public:
  explicit Module(Any module) : module_(nb::borrow(module)) {}

  /// `import name`, for the modules that must be loaded along with this one.
  Module& loads(std::initializer_list<const char*> modules);
  Module& attribute(const char* name, const Value& value);
  Module& function(const char* name, const char* doc, Body body, Parameters parameters = {});

  Class define_class(const char* name, const char* doc, std::initializer_list<Value> bases = {});
  Class define_enum(const char* name, const char* doc, std::initializer_list<Entry> members);

 private:
  nb::object module_;
};

/// The dotted name of the compiled module whose code is running, and that module. The kit is linked
/// into each module, so shared code too learns on whose behalf it runs.
const char* module_name();
nb::object this_module();

namespace detail {
PyObject* module_definition(const char* name, const char* doc, void (*declare)(Module&));
}

}  // namespace corvane

/// Opens the declaration block of the module `name`, in which `m` is its `Module`.
#define CORVANE_MODULE(name, m, doc)                                         \
  static void declare_module(::corvane::Module& m);                          \
  PyMODINIT_FUNC PyInit_##name() {                                           \
    return ::corvane::detail::module_definition(#name, doc, declare_module); \
  }                                                                          \
  static void declare_module(::corvane::Module& m)
