// Parameters declared as text that take every `str`, instances of its subclasses included.
#pragma once

#include <string_view>

#include "bind/bind.hpp"

namespace corvane {

/// A text parameter: a `str` or an instance of a subclass, such as NumPy's `str_`, which
/// libraries hand out for the texts of their arrays. The kit's `ExactStr` refuses subclasses.
/// Anything else, none included, is a `TypeError` that names the parameter.
class Text : public nb::object {
 public:
  static Text from_argument(const char* name, Any value) { return of(value, name, ""); }

  /// `value`, found `where` within the argument `name` (such as " at item 0"), as text.
  static Text of(Any value, const char* name, std::string_view where);

 private:
  explicit Text(Any value) : nb::object(nb::borrow(value)) {}
};

}  // namespace corvane
