// The binding kit: how C++ defines Python functions, classes and errors.
//
// Public classes must have metaclasses and Python bases, and public functions must be picklable,
// inspectable and open to `abstractmethod`. nanobind's own classes and functions offer none of
// that, so the kit uses nanobind for handling objects only and defines ordinary Python classes
// whose methods are objects of one small function type.
#pragma once

#include "bind/array.hpp"     // IWYU pragma: export
#include "bind/class.hpp"     // IWYU pragma: export
#include "bind/errors.hpp"    // IWYU pragma: export
#include "bind/exact.hpp"     // IWYU pragma: export
#include "bind/function.hpp"  // IWYU pragma: export
#include "bind/module.hpp"    // IWYU pragma: export
#include "bind/object.hpp"    // IWYU pragma: export
