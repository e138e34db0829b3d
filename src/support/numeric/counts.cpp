/*
 * Reads Python whole numbers into sizes between set bounds. Each reader checks the kind first and
 * then takes a 64-bit integer with an overflow flag whose sign tells which end was passed; the
 * signed count is cast to an unsigned size only once it is known not to be negative.
 */
#include "support/numeric/counts.hpp"

#include <algorithm>

namespace corvane {
namespace {

/// `True` is the count 1, as `range` reads it; NumPy's truth values refuse to be one.
void require_whole_number(Any value, const char* name) {
  if (PyBool_Check(value.ptr()) == 0 && !is_whole_number(value)) {
    raise(PyExc_TypeError, "{} must be a whole number, not {!r}", name, value);
  }
}

}  // namespace

std::size_t clamped_count(Any value, const char* name, std::size_t most) {
  require_whole_number(value, name);
  int overflow = 0;
  const std::int64_t count = index_value(value, overflow);
  if (overflow < 0 || (overflow == 0 && count < 0)) return 0;
  if (overflow > 0) return most;
  return std::min(static_cast<std::size_t>(count), most);
}

std::size_t count_at_least(Any value, const char* name, std::size_t least, std::size_t most) {
  require_whole_number(value, name);
  int overflow = 0;
  const std::int64_t count = index_value(value, overflow);
  const bool below =
      overflow < 0 || (overflow == 0 && (count < 0 || static_cast<std::size_t>(count) < least));
  if (below) raise(PyExc_ValueError, "{} must be at least {}, not {}", name, least, value);
  return overflow > 0 ? most : std::min(static_cast<std::size_t>(count), most);
}

std::size_t size_at_least(Any value, const char* name, std::size_t least) {
  const std::size_t size = count_at_least(value, name, least);
  // A whole number beyond 64 bits arrives here as `kMostCount`, which is above `kMostSize` too, so
  // 2^70 is refused like any other size too large.
  if (size > kMostSize) {
    raise(PyExc_ValueError, "{} is too large, {}: no array holds more than {} values", name, value,
          kMostSize);
  }
  return size;
}

}  // namespace corvane
