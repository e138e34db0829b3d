/*
 * Wraps CPython calls so that a failure becomes a C++ exception and a new reference gets an owner.
 * Object results mostly pass through `checked` and yes/no answers through `verdict`, while number
 * conversions test a sentinel together with Python's error indicator. The code needs the GIL held,
 * and it clears an error that it chooses to absorb, so that later checks of the indicator are not
 * misled. Arguments are borrowed and must stay alive for the call.
 */
#include "bind/object.hpp"

#include "bind/errors.hpp"

namespace corvane {
namespace {

// C API predicates answer 1, 0 or -1, the last with an exception set. The sign is tested first
// because -1 would otherwise count as true.
bool verdict(int answer) {
  if (answer < 0) throw nb::python_error();
  return answer != 0;
}

/// The attribute, or no object when the lookup fails with an `AttributeError`.
nb::object optional_attribute(Any value, const char* name) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found != nullptr) return nb::steal(found);
  if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) throw nb::python_error();
  PyErr_Clear();
  return {};
}

}  // namespace

nb::object checked(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

nb::object imported(const char* module) {
  const nb::str name(module);
  nb::object loaded = nb::steal(PyImport_GetModule(name.ptr()));
  // Null without an error means that the module is not loaded yet, and null with one that the
  // lookup failed. A None entry, which blocks an import, falls through to `import_`, which raises.
  if (loaded.is_valid() && !loaded.is_none()) return loaded;
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  return nb::module_::import_(name);
}

nb::object imported(const char* module, const char* name) { return imported(module).attr(name); }

nb::object builtin(const char* name) { return imported("builtins", name); }

bool truthy(Any value) { return verdict(PyObject_IsTrue(value.ptr())); }

// A rich comparison may answer any object, so its truth is asked separately. A NumPy array of
// several elements raises there.
bool equals(Any left, Any right) { return truthy(compare(left, Py_EQ, right)); }

nb::object compare(Any left, int operation, Any right) {
  return checked(PyObject_RichCompare(left.ptr(), right.ptr(), operation));
}

bool contains(Any container, Any item) {
  return verdict(PySequence_Contains(container.ptr(), item.ptr()));
}

bool contains(Any container, const char* item) { return contains(container, nb::str(item)); }

bool is_instance(Any value, Any kind) {
  return verdict(PyObject_IsInstance(value.ptr(), kind.ptr()));
}

nb::object value_or(Any value, Any fallback) {
  return nb::borrow(truthy(value) ? value : fallback);
}

std::vector<nb::object> elements(Any iterable) {
  std::vector<nb::object> result;
  // The iterator drops its reference when it advances, so each element needs one of its own.
  for (const Any element : iterable) result.push_back(nb::borrow(element));
  return result;
}

std::vector<std::pair<nb::object, nb::object>> items(Any mapping) {
  std::vector<std::pair<nb::object, nb::object>> result;
  for (const Any item : mapping.attr("items")()) {
    auto [key, value] = unpack<2>(item);
    result.emplace_back(std::move(key), std::move(value));
  }
  return result;
}

nb::object item(Any sequence, Py_ssize_t index) {
  // A negative index counts from the end where the sequence has a length: -1 reads the last
  // element.
  return checked(PySequence_GetItem(sequence.ptr(), index));
}

bool has_attribute(Any value, const char* name) {
  // The lookup really runs, so a property's getter is executed.
  return optional_attribute(value, name).is_valid();
}

nb::object attribute_or(Any value, const char* name, Any fallback) {
  nb::object found = optional_attribute(value, name);
  // An attribute that holds None is still a valid object, so it wins over the fallback.
  return found.is_valid() ? found : nb::borrow(fallback);
}

bool is_whole_number(Any value) {
  PyObject* object = value.ptr();
  // Python's `bool` derives from `int`, so True passes the first check and has to be excluded by
  // the second.
  if (PyLong_Check(object) != 0) return PyBool_Check(object) == 0;
  // Floats and text have no index slot, so only integer-like objects pay for the conversion.
  if (PyFloat_Check(object) != 0 || PyIndex_Check(object) == 0) return false;
  // NumPy's integers convert; its truth values carry the slot but refuse the conversion.
  PyObject* index = PyNumber_Index(object);
  if (index != nullptr) {
    Py_DECREF(index);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) throw nb::python_error();
  PyErr_Clear();
  return false;
}

std::int64_t index_value(Any value, int& overflow) {
  const nb::object index = checked(PyNumber_Index(value.ptr()));
  const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 alone is ambiguous: the number -1 leaves no error, 2**63 sets `overflow` to 1, and only a
  // real failure leaves `overflow` at 0 with an error set.
  if (result == -1 && overflow == 0 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return result;
}

std::optional<std::int64_t> whole_number_value(Any value) {
  // Checked first, so that text gives none instead of a `TypeError`, and True is not read as 1.
  if (!is_whole_number(value)) return std::nullopt;
  int overflow = 0;
  const std::int64_t result = index_value(value, overflow);
  if (overflow != 0) return std::nullopt;
  return result;
}

bool is_real_number(Any value) { return is_whole_number(value) || PyFloat_Check(value.ptr()) != 0; }

double to_double(Any value) {
  const double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return result;
}

std::int64_t to_integer(Any value) {
  // Beyond 64 bits this throws Python's `OverflowError`, where `index_value` reports through its
  // flag.
  const std::int64_t result = PyLong_AsLongLong(value.ptr());
  if (result == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return result;
}

std::string to_utf8(Any text) {
  if (!nb::isinstance<nb::str>(text)) {
    raise(PyExc_TypeError, "expected str, got {}", kind_name(text));
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) throw nb::python_error();
  // The buffer belongs to the `str`, so it is copied. The explicit size keeps embedded null
  // characters.
  return {bytes, static_cast<std::size_t>(size)};
}

std::string text_of(Any value) { return to_utf8(nb::str(value)); }

// The pointer belongs to the type object and is valid only while that type lives.
const char* kind_name(Any value) { return Py_TYPE(value.ptr())->tp_name; }

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

std::vector<nb::object> detail::exactly(Any iterable, std::size_t count) {
  if (!nb::isinstance<nb::iterable>(iterable)) {
    raise(PyExc_TypeError, "cannot unpack non-iterable {} object", kind_name(iterable));
  }
  std::vector<nb::object> result;
  for (const Any element : iterable) {
    // With a count of 2, the third element finds two stored and raises, so even an endless
    // iterator stops here.
    if (result.size() == count) {
      raise(PyExc_ValueError, "too many values to unpack (expected {})", count);
    }
    result.push_back(nb::borrow(element));
  }
  if (result.size() < count) {
    raise(PyExc_ValueError, "not enough values to unpack (expected {}, got {})", count,
          result.size());
  }
  return result;
}

nb::list list_of(std::initializer_list<Value> values) {
  nb::list result;
  for (const Value& value : values) result.append(Any(value));
  return result;
}

nb::dict dict_of(std::initializer_list<Entry> entries) {
  nb::dict result;
  // A repeated key keeps its first position and takes the last value.
  for (const auto& [key, value] : entries) result[Any(key)] = Any(value);
  return result;
}

}  // namespace corvane
