// Raising and handling Python errors.
//
// Every C++ exception has a Python counterpart, so kernels can fail without knowing of Python:
//
//   std::invalid_argument, std::length_error   ValueError
//   std::domain_error                          ZeroDivisionError
//   std::out_of_range                          IndexError
//   std::overflow_error                        OverflowError
//   std::bad_cast                              TypeError
//   std::bad_alloc                             MemoryError
//   any other                                  RuntimeError
#pragma once

#include <type_traits>

#include "bind/object.hpp"

namespace corvane {

/// `raise error`, for an error object or an error class.
[[noreturn]] void raise(Any error);

/// `raise kind(pattern.format(values...))`. Without values the text stands as it is.
template <class... Values>
[[noreturn]] void raise(Any kind, const char* pattern, Values&&... values) {
  if constexpr (sizeof...(Values) == 0) {
    raise(kind(pattern));
  } else {
    raise(kind(formatted(pattern, std::forward<Values>(values)...)));
  }
}

/// Prints the error being handled to the standard error stream.
void print_traceback();

namespace detail {

/// Inside a C++ handler: makes the exception in flight Python's pending error.
void set_python_error() noexcept;
/// Inside a C++ handler: the exception in flight as an error object if it is of the given kind.
/// Otherwise it travels on.
nb::object catch_error(Any kind);

/// While it lives, `sys.exc_info()` answers the error and new errors are chained to it.
class HandledError {
 public:
  explicit HandledError(Any error);
  HandledError(const HandledError&) = delete;
  HandledError& operator=(const HandledError&) = delete;
  ~HandledError();

 private:
  nb::object outer_;
};

}  // namespace detail

/// `try: return body()` / `except kind as error: return handler(error)`.
template <class Body, class Handler>
std::invoke_result_t<Body> try_except(Any kind, Body&& body, Handler&& handler) {
  nb::object error;
  try {
    return body();
  } catch (const std::exception&) {
    error = detail::catch_error(kind);
  }
  const detail::HandledError scope(error);
  return handler(Any(error));
}

/// The same for `except Exception`, which lets `KeyboardInterrupt` and `SystemExit` through.
template <class Body, class Handler>
std::invoke_result_t<Body> try_except(Body&& body, Handler&& handler) {
  return try_except(PyExc_Exception, std::forward<Body>(body), std::forward<Handler>(handler));
}

/// `try: return body()` / `finally: cleanup()`. Unlike a destructor, the cleanup may fail.
template <class Body, class Cleanup>
std::invoke_result_t<Body> try_finally(Body&& body, Cleanup&& cleanup) {
  using Result = std::invoke_result_t<Body>;
  const auto attempt = [&]() -> Result {
    return try_except(PyExc_BaseException, body, [&](Any error) -> Result {
      cleanup();
      raise(error);
    });
  };
  if constexpr (std::is_void_v<Result>) {
    attempt();
    cleanup();
  } else {
    Result result = attempt();
    cleanup();
    return result;
  }
}

/// One level of a recursion over caller's data. Too many give a `RecursionError`, however high
/// the host has set Python's own limit, so that the native stack cannot overflow.
class RecursionGuard {
 public:
  RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard();
};

}  // namespace corvane
