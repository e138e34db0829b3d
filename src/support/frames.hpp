// Assigning to a pandas frame from native code, and reading its columns of numbers and texts.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// `frame[key] = value`. pandas guesses from the frame's reference count whether an assignment
/// goes through a temporary view, which would be lost, and warns. A call from native code holds
/// fewer references than Python bytecode does, so the guess is wrong here; the assignment is made
/// while further references are held.
void assign(Any frame, Any key, Any value);

/// Whether a column of `dtype` holds real numbers: truth values, integers and floats of every
/// width, NumPy, nullable or Arrow, and Arrow decimals. Date-times, durations, complex numbers and
/// categories do not, though pandas counts some of them as numeric.
bool holds_reals(Any dtype);

/// A column of real numbers as float64, every missing value (None, NA, NaN) as NaN, with the
/// column's index and name. A nullable or Arrow integer column would refuse a fractional fill and
/// an Arrow one truncate it; read as doubles first, every kind answers as its numbers in float64.
nb::object as_doubles(Any column);

/// `frame` with each Arrow column of views (string_view, binary_view, or a dictionary of them)
/// holding the same values as Arrow's large texts or bytes: pandas can neither select, filter nor
/// compare views, nor say whether they hold numbers, so a view column would fail where every other
/// Arrow text is read as text. A new frame when a column changes, `frame` itself otherwise.
nb::object without_arrow_views(Any frame);

}  // namespace corvane
