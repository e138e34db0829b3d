/*
 * Settles when two cell values count as the same and moves rows of Python objects into and out of
 * NumPy object arrays. same_value tries identity, then missingness, and only then equality,
 * because a NaN does not equal itself.
 */
#include "support/contrastive/values.hpp"

#include <cmath>

namespace corvane::contrastive {

bool is_missing(Any value) {
  PyObject* object = value.ptr();
  if (value.is_none()) return true;
  if (PyFloat_Check(object) != 0) return std::isnan(PyFloat_AS_DOUBLE(object));
  if (PyUnicode_Check(object) != 0 || PyLong_Check(object) != 0 || PyBytes_Check(object) != 0) {
    return false;
  }
  // Containers are answered here because pandas.isna would examine a list item by item and return
  // an array.
  if (PyList_Check(object) != 0 || PyTuple_Check(object) != 0 || PyDict_Check(object) != 0) {
    return false;
  }
  // NumPy's floating scalars, pandas.NA and NaT: only a scalar answer counts.
  const nb::object answer = imported("pandas", "isna")(value);
  return (PyBool_Check(answer.ptr()) != 0 || is_instance(answer, imported("numpy", "bool_"))) &&
         truthy(answer);
}

bool same_value(Any left, Any right) {
  if (left.is(right)) return true;
  // NaN against None is the same; NaN against 3.0 differs without being compared.
  if (is_missing(left) || is_missing(right)) return is_missing(left) && is_missing(right);
  return equals(left, right);
}

nb::object object_rows(const std::vector<std::vector<nb::object>>& rows, std::size_t width) {
  NewArray<PyObject*> array({rows.size(), width});
  const std::span<PyObject*> cells = array.values();
  std::size_t cell = 0;
  for (const std::vector<nb::object>& row : rows) {
    // A row shorter than width makes at() throw; values beyond width are left out.
    for (std::size_t i = 0; i < width; ++i, ++cell) {
      // The array owns its elements, which start as none.
      Py_XSETREF(cells[cell], nb::object(row.at(i)).release().ptr());
    }
  }
  return array.object();
}

nb::object object_row(const std::vector<nb::object>& values) {
  NewArray<PyObject*> array({values.size()});
  for (std::size_t i = 0; i < values.size(); ++i) {
    Py_XSETREF(array.values()[i], nb::object(values[i]).release().ptr());
  }
  return array.object();
}

std::vector<nb::object> row_values(Any row) {
  // Flattening first makes a 1 by 3 array yield three values, not one row.
  if (is_instance(row, imported("numpy", "ndarray"))) return elements(row.attr("reshape")(-1));
  return elements(row);
}

}  // namespace corvane::contrastive
