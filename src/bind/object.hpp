// Python's everyday operations, for the ones that nanobind lacks or spells with another meaning.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

namespace nb = nanobind;
using namespace nb::literals;

/// Any Python value, borrowed from the caller.
using Any = nb::handle;

/// Owns the new reference that a C API call answered, or throws the error that it set.
nb::object checked(PyObject* result);

/// `import module` and `from module import name`. Both are cheap once the module is loaded, so
/// nothing is kept in statics that would outlive the interpreter.
nb::object imported(const char* module);
nb::object imported(const char* module, const char* name);
nb::object builtin(const char* name);

/// `bool(value)`. Beware that `if (value)` only asks whether the handle is set.
bool truthy(Any value);
/// `left == right`. Unlike `handle::equal`, it does not take identity for equality (NaN).
bool equals(Any left, Any right);
/// The result of a rich comparison such as `Py_LT`, for arrays and columns that answer no bool.
nb::object compare(Any left, int operation, Any right);
/// `item in container`.
bool contains(Any container, Any item);
bool contains(Any container, const char* item);
/// `isinstance(value, kind)`.
bool is_instance(Any value, Any kind);
/// `value or fallback`.
nb::object value_or(Any value, Any fallback);

/// `list(iterable)`, as a snapshot that stays valid whatever Python code runs while it is walked.
std::vector<nb::object> elements(Any iterable);
/// `list(mapping.items())`, likewise.
std::vector<std::pair<nb::object, nb::object>> items(Any mapping);

/// `sequence[index]`, with Python's `IndexError` when the sequence is too short. nanobind's
/// `list[i]` and `tuple[i]` read the slot unchecked, and trust that the object is of that kind,
/// so anything a caller handed in is read through this.
nb::object item(Any sequence, Py_ssize_t index);

/// `hasattr(value, name)`. Only an `AttributeError` means "absent": any other error of the lookup,
/// `KeyboardInterrupt` above all, travels on, where nanobind's `hasattr` would swallow it.
bool has_attribute(Any value, const char* name);
/// `getattr(value, name, fallback)`, with the same rule for errors.
nb::object attribute_or(Any value, const char* name, Any fallback);

/// Whether the value is a whole number (a Python `int` or a NumPy integer), or a whole number or a
/// `float`, and not a truth value of Python's or NumPy's: settings read from JSON or written by
/// hand take a truth value for a number otherwise.
bool is_whole_number(Any value);
bool is_real_number(Any value);
/// `operator.index(value)` as 64 bits; beyond them `overflow` is −1 or +1 and the answer is not a
/// value. Anything without an index is Python's `TypeError`.
std::int64_t index_value(Any value, int& overflow);
/// The value of a whole number that 64 bits hold; none for anything else, larger numbers included,
/// so that a range check refuses 10**30 as it refuses -1, not with an `OverflowError`.
std::optional<std::int64_t> whole_number_value(Any value);

/// `float(value)` for numbers; text is refused.
double to_double(Any value);
/// `operator.index(value)`.
std::int64_t to_integer(Any value);
/// The UTF-8 bytes of a `str`.
std::string to_utf8(Any text);
/// `str(value)`, in UTF-8.
std::string text_of(Any value);
/// The name of a value's type, as Python's own messages print it.
const char* kind_name(Any value);

/// Lets Ctrl-C end a long native loop.
void check_signals();

namespace detail {
std::vector<nb::object> exactly(Any iterable, std::size_t count);
}

/// `a, b = iterable`, with Python's errors for another length.
template <std::size_t Count>
std::array<nb::object, Count> unpack(Any iterable) {
  std::array<nb::object, Count> result;
  std::size_t position = 0;
  for (nb::object& element : detail::exactly(iterable, Count)) {
    result[position++] = std::move(element);
  }
  return result;
}

/// `pattern.format(values...)`.
template <class... Values>
nb::str formatted(const char* pattern, Values&&... values) {
  return nb::str(pattern).format(std::forward<Values>(values)...);
}

/// A C++ or Python value in a place that takes either, such as a literal or a default.
class Value : public nb::object {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& value) : nb::object(nb::cast(std::forward<T>(value))) {}
};

/// `[a, b]` and `{"key": value}`.
nb::list list_of(std::initializer_list<Value> values);

struct Entry {
  Value key;
  Value value;
};
nb::dict dict_of(std::initializer_list<Entry> entries);

}  // namespace corvane
