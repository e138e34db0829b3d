/*
 * Translates between C++ exceptions and Python's error state, in both directions, and keeps the
 * handled error and the recursion depth in step with C++ scopes. Errors raised here travel as
 * `nb::python_error` until `set_python_error` makes them pending again.
 */
#include "bind/errors.hpp"

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace corvane {
namespace {

constexpr int max_recursion_depth = 1000;
// Counted per thread, as each thread has its own native stack.
thread_local int recursion_depth = 0;

}  // namespace

void raise(Any error) {
  const Any kind = PyExceptionClass_Check(error.ptr()) ? error : error.type();
  // For a class the value is null, and Python creates the instance itself, without arguments.
  PyErr_SetObject(kind.ptr(), error.is(kind) ? nullptr : error.ptr());
  throw nb::python_error();
}

void print_traceback() { imported("traceback", "print_exc")(); }

void detail::set_python_error() noexcept {
  try {
    // Rethrows the exception in flight to sort it by type, so one must be in flight.
    // `std::exception` comes last because it would match the others too.
    throw;
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::length_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::domain_error& error) {
    PyErr_SetString(PyExc_ZeroDivisionError, error.what());
  } catch (const std::out_of_range& error) {
    PyErr_SetString(PyExc_IndexError, error.what());
  } catch (const std::overflow_error& error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
  } catch (const std::bad_cast&) {
    PyErr_SetString(PyExc_TypeError, "a value is not of the kind that the operation needs");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
}

nb::object detail::catch_error(Any kind) {
  set_python_error();
  if (PyErr_ExceptionMatches(kind.ptr()) == 0) throw nb::python_error();
  // Constructing `python_error` takes the pending error away from Python, so none is left set
  // while the handler runs.
  return nb::borrow(nb::python_error().value());
}

detail::HandledError::HandledError(Any error) : outer_(nb::steal(PyErr_GetHandledException())) {
  // The previously handled error was saved first; the destructor puts it back, so scopes nest.
  PyErr_SetHandledException(error.ptr());
}

detail::HandledError::~HandledError() { PyErr_SetHandledException(outer_.ptr()); }

RecursionGuard::RecursionGuard() {
  // Checked before counting: when a constructor throws, its destructor does not run, and the level
  // would never be given back.
  if (recursion_depth == max_recursion_depth) {
    raise(PyExc_RecursionError, "maximum recursion depth exceeded");
  }
  ++recursion_depth;
}

RecursionGuard::~RecursionGuard() { --recursion_depth; }

}  // namespace corvane
