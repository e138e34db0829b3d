/*
 * Takes a NumPy array, converted from a caller's value or newly allocated, and holds a buffer view
 * on it, from which the data pointer, the extents and the element count are read.
 */
#include "bind/array.hpp"

#include "bind/errors.hpp"

namespace corvane::detail {

UntypedArray::UntypedArray(Any value, const char* dtype) {
  nb::object array = imported("numpy", "asarray")(value, dtype, "C");
  // `asarray` settles the element type and C order but can hand back misaligned memory; the copy
  // gets fresh, aligned memory.
  if (!truthy(array.attr("flags").attr("aligned"))) array = array.attr("copy")();
  adopt(std::move(array));
}

UntypedArray::UntypedArray(const std::vector<std::size_t>& shape, const char* dtype) {
  adopt(imported("numpy", "empty")(shape, dtype));
}

void UntypedArray::adopt(nb::object array) {
  array_ = std::move(array);
  view_ = checked(PyMemoryView_FromObject(array_.ptr()));
  const Py_buffer& buffer = *PyMemoryView_GET_BUFFER(view_.ptr());
  data_ = buffer.buf;
  shape_.assign(buffer.shape, buffer.shape + buffer.ndim);
  // Multiplies onto the initial 1: shape (2, 3) gives 6, a zero-dimensional array 1, and an extent
  // of 0 gives 0.
  for (const std::size_t extent : shape_) size_ *= extent;
}

void UntypedArray::require_rank(std::size_t rank, const char* what) const {
  if (shape_.size() != rank) {
    raise(PyExc_ValueError, "{} must be a {}-dimensional array, but has the shape {}", what, rank,
          array_.attr("shape"));
  }
}

}  // namespace corvane::detail
