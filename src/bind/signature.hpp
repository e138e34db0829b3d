// The parameters of a function, and the binding of a call's arguments to them by Python's rules.
#pragma once

#include <string>
#include <vector>

#include "bind/object.hpp"

namespace corvane {

/// A parameter: `"name"` when required, `{"name", default}` when not. As in Python, a default is
/// one object shared by all calls.
struct Parameter {
  Parameter(const char* name) : name(name) {}
  Parameter(const char* name, const Value& fallback) : name(name), fallback(fallback) {}

  const char* name;
  nb::object fallback;
  bool positional_only = false;
};

/// A required parameter that cannot be given by keyword.
inline Parameter positional_only(const char* name) {
  Parameter parameter(name);
  parameter.positional_only = true;
  return parameter;
}

/// A list of parameters in which `{"a", "b"}` always means two of them.
struct Parameters : std::vector<Parameter> {
  Parameters() = default;
  Parameters(std::initializer_list<Parameter> parameters) : vector(parameters) {}
};

struct Signature {
  Parameters parameters;
  bool has_args = false;
  bool has_kwargs = false;

  /// The values of a vectorcall: one for each parameter, then the tuple of `*args` and the mapping
  /// of `**kwargs` where the function has them.
  [[nodiscard]] std::vector<nb::object> bind(const std::string& function, PyObject* const* values,
                                             std::size_t positional, PyObject* keywords) const;

  /// The same parameters as an `inspect.Signature`.
  [[nodiscard]] nb::object inspect() const;
};

}  // namespace corvane
