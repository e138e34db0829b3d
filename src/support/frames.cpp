#include "support/frames.hpp"

namespace corvane {
namespace {

/// The Arrow type that holds the values of a view type as they are, or none for any other type.
nb::object unviewed(Any type) {
  const nb::object pyarrow = imported("pyarrow");
  const nb::object types = imported("pyarrow.types");
  if (truthy(types.attr("is_string_view")(type))) return pyarrow.attr("large_string")();
  if (truthy(types.attr("is_binary_view")(type))) return pyarrow.attr("large_binary")();
  if (!truthy(types.attr("is_dictionary")(type))) return nb::none();
  const nb::object values = unviewed(type.attr("value_type"));
  if (values.is_none()) return nb::none();
  return pyarrow.attr("dictionary")(type.attr("index_type"), values, type.attr("ordered"));
}

}  // namespace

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

nb::object without_arrow_views(Any frame) {
  const nb::object pandas = imported("pandas");
  const nb::slice every_row{nb::none(), nb::none(), nb::none()};
  nb::object read = nb::borrow(frame);
  std::int64_t position = 0;
  for (const nb::object& dtype : elements(frame.attr("dtypes"))) {
    const std::int64_t at = position++;
    if (!is_instance(dtype, pandas.attr("ArrowDtype"))) continue;
    const nb::object held = unviewed(dtype.attr("pyarrow_dtype"));
    if (held.is_none()) continue;
    if (read.is(frame)) read = frame.attr("copy")("deep"_a = false);
    const nb::object column = frame.attr("iloc")[nb::make_tuple(every_row, at)];
    const nb::object values = imported("pyarrow", "array")(column.attr("array")).attr("cast")(held);
    read.attr("isetitem")(
        at,
        pandas.attr("Series")(pandas.attr("arrays").attr("ArrowExtensionArray")(values),
                              "index"_a = column.attr("index"), "name"_a = column.attr("name")));
  }
  return read;
}

}  // namespace corvane
