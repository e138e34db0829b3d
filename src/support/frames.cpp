#include "support/frames.hpp"

namespace corvane {

void assign(Any frame, Any key, Any value) {
  const nb::object held = nb::borrow(frame);
  const nb::object also = nb::borrow(frame);
  if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

bool holds_reals(Any dtype) {
  const nb::object types = imported("pandas.api.types");
  if (contains(nb::str("cmM"), dtype.attr("kind")) ||
      is_instance(dtype, imported("pandas", "CategoricalDtype"))) {
    return false;
  }
  return truthy(types.attr("is_numeric_dtype")(dtype)) ||
         truthy(types.attr("is_bool_dtype")(dtype));
}

nb::object as_doubles(Any column) {
  const nb::object values =
      column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = imported("numpy", "nan"));
  return imported("pandas", "Series")(values, "index"_a = column.attr("index"),
                                      "name"_a = column.attr("name"));
}

}  // namespace corvane
