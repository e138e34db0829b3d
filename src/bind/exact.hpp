// Values whose kind is declared: exactly that built-in kind, or none. A derived mapping or list is
// refused, since its operations may do what the built-in's do not; text of a derived kind, such
// as NumPy's `str_`, which libraries hand out for the texts of their arrays, is text.
//
// As a parameter type the check fails with "Argument 'name' has incorrect type ..."; any other
// conversion, such as returning one, fails with "Expected dict, got ...". Since none passes,
// these are plain objects and not `nb::dict` and its kin, whose operations trust their kind.
#pragma once

#include "bind/errors.hpp"

namespace corvane {

template <class Kind>
class Exact : public nb::object {
 public:
  template <std::convertible_to<nb::object> T>
  Exact(T&& value) : nb::object(std::forward<T>(value)) {
    if (!accepts(*this)) {
      raise(PyExc_TypeError, "Expected {}, got {}", Kind::result_name, kind_name(*this));
    }
  }

  static Exact from_argument(const char* name, Any value) {
    if (!accepts(value)) {
      raise(PyExc_TypeError, "Argument '{}' has incorrect type (expected {}, got {})", name,
            Kind::type->tp_name, kind_name(value));
    }
    return nb::borrow(value);
  }

 private:
  static bool accepts(Any value) {
    if constexpr (Kind::derived)
      return value.is_none() || PyObject_TypeCheck(value.ptr(), Kind::type);
    return value.is_none() || Py_IS_TYPE(value.ptr(), Kind::type);
  }
};

namespace detail {

struct DictKind {
  static constexpr PyTypeObject* type = &PyDict_Type;
  static constexpr const char* result_name = "dict";
  static constexpr bool derived = false;
};

struct ListKind {
  static constexpr PyTypeObject* type = &PyList_Type;
  static constexpr const char* result_name = "list";
  static constexpr bool derived = false;
};

struct StrKind {
  static constexpr PyTypeObject* type = &PyUnicode_Type;
  static constexpr const char* result_name = "unicode";
  static constexpr bool derived = true;
};

}  // namespace detail

using ExactDict = Exact<detail::DictKind>;
using ExactList = Exact<detail::ListKind>;
using Text = Exact<detail::StrKind>;

}  // namespace corvane
