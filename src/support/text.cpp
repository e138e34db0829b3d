/*
 * Checks that a value is a `str` and wraps that same object, without converting a subclass
 * instance.
 */
#include "support/text.hpp"

namespace corvane {

Text Text::of(Any value, const char* name, std::string_view where) {
  if (!nb::isinstance<nb::str>(value)) {
    raise(PyExc_TypeError, "Argument '{}' has incorrect type (expected str{}, got {})", name,
          std::string(where), kind_name(value));
  }
  return Text(value);
}

}  // namespace corvane
