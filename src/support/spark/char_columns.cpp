#include "support/spark/char_columns.hpp"

#include <string>

namespace corvane {

std::vector<std::size_t> char_column_positions(Any frame) {
  std::vector<std::size_t> positions;
  if (!is_instance(frame, imported("pyspark.sql", "DataFrame"))) return positions;
  std::size_t position = 0;
  for (const nb::object& field : elements(frame.attr("schema").attr("fields"))) {
    // Spark keeps the declared type of a text column in its metadata, where the column's type
    // itself says only "string".
    const nb::object declared =
        field.attr("metadata").attr("get")("__CHAR_VARCHAR_TYPE_STRING", "");
    if (nb::isinstance<nb::str>(declared) && to_utf8(declared).starts_with("char(")) {
      positions.push_back(position);
    }
    ++position;
  }
  return positions;
}

nb::object as_char_compares(Any value) {
  if (!nb::isinstance<nb::str>(value)) return nb::borrow(value);
  return value.attr("rstrip")(" ");
}

/// The column's cells as `as_char_compares` gives them, in one pass of pandas' own: a gap stays a
/// gap. The cells of a CHAR column are texts or gaps.
nb::object compared_cells(Any cells) { return cells.attr("str").attr("rstrip")(" "); }

CollectedFrame collected_as_spark_compares(Any frame) {
  const std::vector<std::size_t> positions = char_column_positions(frame);
  CollectedFrame collected{frame.attr("toPandas")(), {}};
  const nb::object columns = collected.frame.attr("columns");
  const nb::slice every_row{nb::none(), nb::none(), nb::none()};
  for (const std::size_t position : positions) {
    // By position, since a frame may hold two columns of one name.
    const nb::object cells = collected.frame.attr("iloc")[nb::make_tuple(every_row, position)];
    collected.frame.attr("isetitem")(position, compared_cells(cells));
    collected.char_columns.push_back(item(columns, static_cast<Py_ssize_t>(position)));
  }
  return collected;
}

}  // namespace corvane
