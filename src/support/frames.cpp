#include "support/frames.hpp"

namespace corvane {

void assign(Any frame, Any key, Any value) {
  const nb::object held = nb::borrow(frame);
  const nb::object also = nb::borrow(frame);
  if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace corvane
