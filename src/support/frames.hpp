// Assigning to a pandas frame from native code, reading its columns of numbers and texts, and the
// one road each way between pandas and Spark.
//
// A table's CHAR(n) column (a database's, or one a view declares) holds its texts padded with
// spaces to n, and Spark compares such a column with a text by padding both to one length: "gold"
// and "gold   " both equal the cell "gold  " of a CHAR(6) column. Collected into pandas, the cells
// would keep their padding but lose the type, so a text compared there in Python's sense would meet
// none of them, and a model would be handed "gold  ". Compared without their trailing spaces on
// both sides, cell and text are equal exactly when Spark says they are, so that is how the cells
// of a CHAR column reach pandas. VARCHAR columns are neither padded nor compared padded.
#pragma once

#include <vector>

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

/// A pandas frame as a Spark frame, built from Arrow whatever the session's Arrow setting: Spark's
/// own reading of a pandas frame leaves Arrow for a row-by-row road at the first column kind that
/// Arrow's conversion refuses (unsigned whole numbers, half floats, views), and that road cannot
/// type pandas' NA in a nullable column. Each column is handed over in a type that holds its
/// values: unsigned whole numbers up to 32 bits as bigint (the type that road gave them) and
/// 64-bit ones as decimal(20,0), half floats as floats, views as their large texts or bytes, gaps
/// of every nullable kind as nulls. A column that no Spark type holds is a `ValueError` naming it.
/// The caller's frame is left as it is; any other frame is answered as it is.
nb::object spark_frame(Any spark, Any frame);

/// The names of the CHAR columns of a Spark frame, in order; none for any other frame.
std::vector<nb::object> char_columns(Any frame);

/// A text as Spark compares it with a CHAR cell: without its trailing spaces. Any other value is
/// answered as it is.
nb::object as_char_compares(Any value);

/// A Spark frame's rows as a pandas frame on the driver, the cells of each CHAR column as
/// `as_char_compares` gives them; a pandas frame is answered as it is, the caller's own object.
nb::object collected(Any frame);

}  // namespace corvane
