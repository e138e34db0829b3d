// The function type of the kit. It behaves as a Python function does where callers can tell: it
// binds to instances as a real method, has a `__dict__` and a signature, and pickles by name.
#include "bind/function.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace corvane {
namespace {

// The C++ half of a function object. It lives on the heap because the interpreter allocates the
// object as raw, zeroed memory and runs no C++ constructors on it.
struct Definition {
  std::string name;
  /// Empty for a callback.
  std::string pickled_name;
  Signature signature;
  Body body;
};

// `base` must come first, since the interpreter's `PyObject*` is cast to this type. The type finds
// the next three fields by the offsets set in `describe_type`.
struct FunctionObject {
  PyObject base;
  vectorcallfunc vectorcall;
  PyObject* attributes;
  PyObject* weak_references;
  Definition* definition;
};

FunctionObject& as_function(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self); }

/// Runs C++ on behalf of the interpreter, which no exception may reach.
template <class Operation>
PyObject* for_python(Operation operation) noexcept {
  try {
    // `release` hands the reference over to the interpreter. On failure it expects null together
    // with a pending error.
    return operation().release().ptr();
  } catch (const std::exception&) {
    detail::set_python_error();
    return nullptr;
  }
}

PyObject* call(PyObject* self, PyObject* const* values, std::size_t count, PyObject* keywords) {
  return for_python([&] {
    // Taken inside `for_python`, so that a call nested too deeply ends as a Python
    // `RecursionError`.
    const RecursionGuard guard;
    const Definition& function = *as_function(self).definition;
    // The count may carry a flag bit, which the macro strips. It covers positional arguments only;
    // the values of keyword arguments follow them in `values`, with their names in `keywords`.
    const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(count));
    return function.body(function.signature,
                         function.signature.bind(function.name, values, positional, keywords));
  });
}

PyObject* bind_to(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  // Looked up on a class there is no instance, and the function itself is returned. This is what
  // lets `C.run` be pickled by name and marked as abstract.
  const bool unbound = instance == nullptr || instance == Py_None;
  return unbound ? Py_NewRef(self) : PyMethod_New(self, instance);
}

PyObject* represent(PyObject* self) {
  return for_python([&] { return formatted("<function {}>", Any(self).attr("__qualname__")); });
}

PyObject* reduce(PyObject* self, PyObject* /*unused*/) {
  return for_python([&] {
    const Definition& function = *as_function(self).definition;
    if (function.pickled_name.empty()) {
      raise(PyExc_TypeError, "cannot pickle the callback '{}'", function.name);
    }
    // Pickle takes a string from `__reduce__` as the name of a global, follows its dots from the
    // module, and insists on finding this very object there.
    return nb::cast(function.pickled_name);
  });
}

PyObject* signature_of(PyObject* self, void* /*unused*/) {
  return for_python([&] { return as_function(self).definition->signature.inspect(); });
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the attribute dictionary is reported to the collector. Objects captured by the body are
  // not, so a cycle through them is never freed.
  Py_VISIT(as_function(self).attributes);
  return 0;
}

int clear(PyObject* self) {
  Py_CLEAR(as_function(self).attributes);
  return 0;
}

void destroy(PyObject* self) {
  // Untracking comes first, so that a collection started by the releases below cannot visit a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  PyObject_ClearWeakRefs(self);
  clear(self);
  // Null if `new_function` failed before handing the definition over, in which case this does
  // nothing.
  delete as_function(self).definition;
  PyObject_GC_Del(self);
}

PyTypeObject describe_type() {
  // The type keeps pointers to both tables, so they are static. Each is one entry longer than its
  // contents, and the zeroed last entry marks its end.
  static std::array<PyMethodDef, 2> methods{{{"__reduce__", reduce, METH_NOARGS, nullptr}}};
  static std::array<PyGetSetDef, 3> properties{{
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {"__signature__", signature_of, nullptr, nullptr, nullptr},
  }};
  PyTypeObject type{};
  Py_SET_REFCNT(&type, 1);
  type.tp_name = "corvane.function";
  type.tp_basicsize = sizeof(FunctionObject);
  // The method descriptor flag lets the interpreter call a method with the instance as first
  // argument, without creating a bound method. Instantiation from Python is barred because such an
  // object would have no definition.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  type.tp_dictoffset = offsetof(FunctionObject, attributes);
  type.tp_weaklistoffset = offsetof(FunctionObject, weak_references);
  type.tp_call = PyVectorcall_Call;
  type.tp_descr_get = bind_to;
  type.tp_repr = represent;
  type.tp_traverse = traverse;
  type.tp_clear = clear;
  type.tp_dealloc = destroy;
  type.tp_methods = methods.data();
  type.tp_getset = properties.data();
  return type;
}

nb::object new_function(Definition definition, const std::string& qualified_name) {
  static PyTypeObject type = describe_type();
  // Does its work on the first call; a type that is ready is left as it is.
  if (PyType_Ready(&type) != 0) throw nb::python_error();

  auto owned = std::make_unique<Definition>(std::move(definition));
  nb::object function = checked(PyType_GenericAlloc(&type, 0));
  // The type defines no such attributes, so the names land in the object's own `__dict__`, where
  // `represent` finds the qualified name.
  function.attr("__name__") = owned->name;
  function.attr("__qualname__") = qualified_name;
  // Ownership moves only after the steps that can throw. Until then the `unique_ptr` frees the
  // definition on failure.
  as_function(function.ptr()).definition = owned.release();
  as_function(function.ptr()).vectorcall = call;
  return function;
}

}  // namespace

Signature Body::signature(Parameters parameters) const {
  // `*args` and `**kwargs` count towards the arity but are not named: a function taking `Self,
  // Any, Args` has arity 3 and needs two names. On a mismatch the `logic_error` reaches Python as
  // a `RuntimeError`.
  if (parameters.size() + (has_args_ ? 1 : 0) + (has_kwargs_ ? 1 : 0) != arity_) {
    throw std::logic_error("a declaration does not name each parameter of its C++ function");
  }
  return {.parameters = std::move(parameters), .has_args = has_args_, .has_kwargs = has_kwargs_};
}

nb::object make_function(const Address& address, const char* doc, Body body,
                         Parameters parameters) {
  const std::string& path = address.qualified_name;
  // Has to happen before `body` is moved from below.
  Signature signature = body.signature(std::move(parameters));
  // "C.run" gives the name "run". Without a dot `rfind` returns `npos`, adding 1 wraps to 0, and
  // the whole path is the name.
  nb::object function = new_function({.name = path.substr(path.rfind('.') + 1),
                                      .pickled_name = path + address.suffix,
                                      .signature = std::move(signature),
                                      .body = std::move(body)},
                                     path);
  function.attr("__module__") = address.module;
  function.attr("__doc__") = doc;
  return function;
}

nb::object callback(const char* name, Body body, Parameters parameters) {
  Signature signature = body.signature(std::move(parameters));
  return new_function({.name = name,
                       .pickled_name = {},
                       .signature = std::move(signature),
                       .body = std::move(body)},
                      name);
}

}  // namespace corvane
