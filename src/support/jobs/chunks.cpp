#include "support/jobs/chunks.hpp"

#include <limits>

namespace corvane::jobs {

nb::object checked_chunk_size(Any value) {
  if (value.is_none()) return nb::none();
  if (!is_whole_number(value)) {
    raise(PyExc_TypeError, "data_chunk_size must be none or a positive whole number, not {!r}",
          value);
  }
  int overflow = 0;
  const std::int64_t size = index_value(value, overflow);
  // A whole number beyond 64 bits is a fault of size, not of kind, and is told as one.
  if (overflow > 0) {
    raise(PyExc_ValueError,
          "data_chunk_size {!r} is too large: a chunk holds at most {} rows; give a smaller "
          "number, or none to explain each partition whole",
          value, std::numeric_limits<std::int64_t>::max());
  }
  if (overflow < 0 || size < 1) {
    raise(PyExc_ValueError, "data_chunk_size must be none or a positive whole number, not {!r}",
          value);
  }
  return nb::int_(size);
}

}  // namespace corvane::jobs
