// The values of data-frame cells as plain values that any JSON encoder takes.
#pragma once

#include "bind/bind.hpp"

namespace corvane::ombrith {

/// A cell as a plain value: NumPy scalars become numbers, arrays and vectors lists of numbers,
/// date-times and durations of every unit ISO text, missing markers none. Text, numbers, booleans
/// and none stay the objects they are. A cell that no JSON value holds, or holds only by changing
/// it (a long double that no double holds, a complex number), is a `ValueError`.
nb::object plain(Any value);

/// The column `name` of `frame`, one plain value a row. Reading a column, and not a row, keeps
/// every cell in its own type: a row of an all-numeric frame would turn large integers into floats.
/// A cell that cannot be written is a `ValueError` that names its column and the label of its row.
nb::list plain_column(Any frame, Any name);

}  // namespace corvane::ombrith
