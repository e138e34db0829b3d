// Spark's CHAR columns, whose cells reach pandas padded.
//
// A table's CHAR(n) column (a database's, or one a view declares) holds its texts padded with
// spaces to n, and Spark compares such a column with a text by padding both to one length: "gold"
// and "gold   " both equal the cell "gold  " of a CHAR(6) column. Collected into pandas, the
// cells keep their padding but lose the type, so a text compared there in Python's sense meets
// none of them. Compared without their trailing spaces on both sides, cell and text are equal
// exactly when Spark says they are. VARCHAR columns are neither padded nor compared padded.
#pragma once

#include <vector>

#include "bind/bind.hpp"

namespace corvane {

/// The positions of the CHAR columns of a Spark frame; none for any other frame.
std::vector<std::size_t> char_column_positions(Any frame);

/// A text as Spark compares it with a CHAR cell: without its trailing spaces. Any other value is
/// answered as it is.
nb::object as_char_compares(Any value);

/// `frame`, collected into pandas with `toPandas`, with the cells of each CHAR column as
/// `as_char_compares` gives them; the names of those columns, in order, beside it.
struct CollectedFrame {
  nb::object frame;
  std::vector<nb::object> char_columns;
};
CollectedFrame collected_as_spark_compares(Any frame);

}  // namespace corvane
