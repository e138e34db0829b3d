// Nested values: lookups along a key path, removal of null entries, and plain Python types.
#include "bind/bind.hpp"
#include "support/plain/values.hpp"

namespace corvane {
namespace {

// Walks one key at a time, so "a.b" and ["a", "b"] name the same value, while a key that itself
// holds a dot is reachable only through a list. An empty list answers `obj` itself. A None stored
// at the last key is answered as it is: with {"a": {"b": None}}, "a.b" gives None, but "a.b.c"
// gives the fallback.
nb::object get(ExactDict obj, Any path, Any fallback) {
  nb::object keys = nb::borrow(path);
  if (nb::isinstance<nb::str>(path)) keys = path.attr("split")(".");
  if (obj.is_none()) raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
  nb::object current = obj;
  for (const Any key : keys) {
    // Tested before `keys` is read, so a None or an empty mapping part-way ends in the fallback
    // instead of an attribute error.
    if (!truthy(current)) return nb::borrow(fallback);
    if (!contains(current.attr("keys")(), key)) return nb::borrow(fallback);
    current = current[key];
  }
  return current;
}

// Only exact dicts are entered, not lists. A dict emptied here stays: {"a": {"b": None}} becomes
// {"a": {}}.
void cleanup_null_values(Any json_obj) {
  const RecursionGuard guard;
  for (const nb::object& key : elements(json_obj.attr("keys")())) {
    const nb::object value = json_obj[key];
    if (value.is_none()) {
      nb::del(json_obj[key]);
    } else if (PyDict_CheckExact(value.ptr())) {
      cleanup_null_values(value);
    }
  }
}

nb::object get_python_types(Any obj) {
  const RecursionGuard guard;
  const nb::object numpy = imported("numpy");
  if (nb::isinstance<nb::list>(obj) || is_instance(obj, numpy.attr("ndarray"))) {
    nb::list converted;
    // Iterating a two-dimensional array yields its rows, again arrays, so the recursion builds
    // nested lists.
    for (const Any element : obj) converted.append(get_python_types(element));
    return converted;
  }
  if (nb::isinstance<nb::dict>(obj)) {
    nb::dict converted;
    for (const auto& [key, value] : items(obj)) converted[key] = get_python_types(value);
    return converted;
  }
  // The check is exact because np.float64 derives from Python's float: a looser one would answer
  // it unconverted.
  if (PyLong_CheckExact(obj.ptr()) || PyFloat_CheckExact(obj.ptr())) return nb::borrow(obj);
  // Only NumPy's numbers are read: its truth values and times stay as they are.
  if (is_instance(obj, numpy.attr("number"))) return plain::numpy_scalar(obj).value;
  return nb::borrow(obj);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(tenvrick, m, "Lookups in nested mappings and conversion to plain Python types.") {
  using namespace corvane;
  m.loads({"numpy"})
      .function("get", "The value at a key list or a '.'-separated path, or `default`.", get,
                {"obj", "path", {"default", nb::none()}})
      .function("cleanup_null_values", "Removes, in place, every entry whose value is None.",
                cleanup_null_values, {"json_obj"})
      .function("get_python_types", "NumPy arrays and scalars as plain lists and numbers.",
                get_python_types, {"obj"});
}
