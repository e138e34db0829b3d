#include "support/jobs/chunks.hpp"

namespace corvane::jobs {

nb::object checked_chunk_size(Any value) {
  if (value.is_none()) return nb::none();
  if (!is_whole_number(value) || to_integer(value) < 1) {
    raise(PyExc_ValueError, "data_chunk_size must be none or a positive whole number, not {!r}",
          value);
  }
  return nb::borrow(value);
}

}  // namespace corvane::jobs
