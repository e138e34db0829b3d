#include "support/jobs/chunks.hpp"

namespace corvane::jobs {

nb::object checked_chunk_size(Any value) {
  if (value.is_none()) return nb::none();
  const std::optional<std::int64_t> size = whole_number_value(value);
  if (!size || *size < 1) {
    raise(PyExc_ValueError, "data_chunk_size must be none or a positive whole number, not {!r}",
          value);
  }
  return nb::int_(*size);
}

}  // namespace corvane::jobs
