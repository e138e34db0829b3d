/*
 * Turns a vectorcall's flat argument array into one owned value per parameter, and describes the
 * same parameters to Python. Binding fills slots by position, then by keyword, then from defaults.
 * An empty slot means "not given yet", so the order of these passes matters.
 */
#include "bind/signature.hpp"

#include <algorithm>

#include "bind/errors.hpp"

namespace corvane {
namespace {

/// The position of the parameter that a keyword names, or the number of parameters.
std::size_t position_of(const Parameters& parameters, Any keyword) {
  // Positional-only parameters never match, so their names count as unknown keywords and may land
  // in `**kwargs`.
  const auto found = std::ranges::find_if(parameters, [&](const Parameter& parameter) {
    return !parameter.positional_only &&
           PyUnicode_CompareWithASCIIString(keyword.ptr(), parameter.name) == 0;
  });
  return static_cast<std::size_t>(found - parameters.begin());
}

nb::tuple tuple_of(PyObject* const* first, PyObject* const* last) {
  nb::list values;
  for (; first != last; ++first) values.append(Any(*first));
  return nb::tuple(values);
}

}  // namespace

// For parameters (a, b=5) with `*args`, the call f(1, 2, 3) gives 1, 2 and the tuple (3,), while
// f(1) gives 1, 5 and ().
std::vector<nb::object> Signature::bind(const std::string& function, PyObject* const* values,
                                        std::size_t positional, PyObject* keywords) const {
  const std::size_t count = parameters.size();
  if (positional > count && !has_args) {
    raise(PyExc_TypeError, "{}() takes at most {} positional argument{} ({} given)", function,
          count, count == 1 ? "" : "s", positional);
  }

  std::vector<nb::object> bound(count);
  const std::size_t named = std::min(positional, count);
  for (std::size_t i = 0; i < named; ++i) bound[i] = nb::borrow(values[i]);
  if (has_args) bound.push_back(tuple_of(values + named, values + positional));
  // Pushed last, because the keyword pass reaches this dict through `bound.back()`.
  if (has_kwargs) bound.push_back(nb::dict());

  if (keywords != nullptr) {
    // Keyword values follow the positional ones in the same array, in the order of the names. Each
    // branch that does not raise must therefore consume exactly one value.
    PyObject* const* value = values + positional;
    for (const Any keyword : nb::borrow<nb::tuple>(keywords)) {
      const std::size_t position = position_of(parameters, keyword);
      if (position == count) {
        if (!has_kwargs) {
          raise(PyExc_TypeError, "{}() got an unexpected keyword argument '{}'", function, keyword);
        }
        bound.back()[keyword] = Any(*value++);
      } else if (bound[position].is_valid()) {
        // The slot was filled by position or by an earlier keyword. An explicit None counts as
        // filled too.
        raise(PyExc_TypeError, "{}() got multiple values for argument '{}'", function, keyword);
      } else {
        bound[position] = nb::borrow(*value++);
      }
    }
  }

  // Slots before `named` were filled by position, so only the rest can need a default.
  for (std::size_t i = named; i < count; ++i) {
    if (bound[i].is_valid()) continue;
    if (!parameters[i].fallback.is_valid()) {
      raise(PyExc_TypeError, "{}() missing required argument: '{}'", function, parameters[i].name);
    }
    bound[i] = parameters[i].fallback;
  }
  return bound;
}

nb::object Signature::inspect() const {
  const nb::object make = imported("inspect", "Parameter");
  const nb::object no_default = make.attr("empty");
  nb::list described;
  for (const Parameter& parameter : parameters) {
    const char* kind = parameter.positional_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD";
    const Any fallback = parameter.fallback.is_valid() ? parameter.fallback : no_default;
    // Order matters: `inspect.Signature` rejects a required positional parameter after one with a
    // default.
    described.append(make(parameter.name, make.attr(kind), "default"_a = fallback));
  }
  if (has_args) described.append(make("args", make.attr("VAR_POSITIONAL")));
  if (has_kwargs) described.append(make("kwargs", make.attr("VAR_KEYWORD")));
  return imported("inspect", "Signature")(described);
}

}  // namespace corvane
