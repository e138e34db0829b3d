// The values of data-frame cells as plain values that any JSON encoder takes.
#pragma once

#include "bind/bind.hpp"

namespace corvane::ombrith {

/// A cell as a plain value: NumPy scalars become numbers, arrays and vectors lists of numbers,
/// times ISO text, missing markers none. Text, numbers, booleans and none stay the objects they
/// are.
nb::object plain(Any value);

/// The column `name` of `frame`, one plain value a row. Reading a column, and not a row, keeps
/// every cell in its own type: a row of an all-numeric frame would turn large integers into floats.
nb::list plain_column(Any frame, Any name);

}  // namespace corvane::ombrith
