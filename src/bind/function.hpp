// C++ functions as Python functions.
//
// The types of a C++ function's parameters say how its arguments are checked, left to right:
//
//   Any, Self, nb::object                any value
//   ExactDict, ExactList                 exactly that kind, or none
//   Text                                 a `str`, of a derived kind too, or none
//   bool                                 the value's truth
//   double, std::int64_t, std::string    a number, a whole number, a text
//   Args, Kwargs                         `*args` and `**kwargs`; they come last and are not named
#pragma once

#include <functional>
#include <span>
#include <tuple>

#include "bind/exact.hpp"
#include "bind/signature.hpp"

namespace corvane {

/// The instance of a method, or the class of a class method.
using Self = nb::handle;
using Args = nb::args;
using Kwargs = nb::kwargs;

namespace detail {

template <class T>
T read_argument(const Signature& signature, std::size_t position, const nb::object& value) {
  if constexpr (requires { T::from_argument("", value); }) {
    return T::from_argument(signature.parameters[position].name, value);
  } else if constexpr (std::is_same_v<T, Args> || std::is_same_v<T, Kwargs>) {
    return nb::borrow<T>(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return truthy(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return to_double(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return to_integer(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_utf8(value);
  } else {
    static_assert(std::is_same_v<T, Any> || std::is_same_v<T, nb::object>,
                  "the binding kit has no check for this parameter type");
    return value;
  }
}

template <class Result, class... Types>
struct Shape {};

/// Never called: it lends the parameter deduction of `std::function` to lambdas and functions.
template <class Result, class... Types>
Shape<Result, std::remove_cvref_t<Types>...> shape_of(const std::function<Result(Types...)>&);

}  // namespace detail

/// A C++ function or lambda with its parameter types erased.
class Body {
 public:
  template <class Function>
    requires(!std::is_same_v<Function, Body>)
  Body(Function function) : Body(function, decltype(detail::shape_of(std::function(function))){}) {}

  /// Names the parameters; a wrong number of names is a fault of the declaration.
  [[nodiscard]] Signature signature(Parameters parameters) const;

  nb::object operator()(const Signature& signature, std::span<const nb::object> values) const {
    return invoke_(signature, values);
  }

 private:
  template <class Function, class Result, class... Types>
  Body(Function function, detail::Shape<Result, Types...> /*shape*/)
      : arity_(sizeof...(Types)),
        has_args_((std::is_same_v<Types, Args> || ...)),
        has_kwargs_((std::is_same_v<Types, Kwargs> || ...)),
        invoke_([function](const Signature& signature, std::span<const nb::object> values) {
          return call<Result, Types...>(function, signature, values,
                                        std::index_sequence_for<Types...>{});
        }) {}

  template <class Result, class... Types, class Function, std::size_t... Position>
  static nb::object call(const Function& function, [[maybe_unused]] const Signature& signature,
                         [[maybe_unused]] std::span<const nb::object> values,
                         std::index_sequence<Position...> /*positions*/) {
    // Braces fix the order of evaluation, so the first wrong argument is the one reported.
    std::tuple<Types...> arguments{
        detail::read_argument<Types>(signature, Position, values[Position])...};
    if constexpr (std::is_void_v<Result>) {
      std::apply(function, std::move(arguments));
      return nb::none();
    } else {
      return nb::cast(std::apply(function, std::move(arguments)));
    }
  }

  std::size_t arity_;
  bool has_args_;
  bool has_kwargs_;
  std::function<nb::object(const Signature&, std::span<const nb::object>)> invoke_;
};

/// Where a function is found, which is also how it is pickled.
struct Address {
  nb::object module;
  std::string qualified_name;
  /// The attributes that lead from what the name answers to the function itself, like ".fget".
  std::string suffix;
};

nb::object make_function(const Address& address, const char* doc, Body body, Parameters parameters);

/// A function to hand to a library for the length of a call. It cannot be pickled, and the garbage
/// collector does not see what the lambda captures: never store it in an object that it captures.
nb::object callback(const char* name, Body body, Parameters parameters = {});

}  // namespace corvane
