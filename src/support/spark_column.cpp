/*
 * Quotes a column name before `col` parses it, since Spark would read a dot in a bare name as
 * access to a field.
 */
#include "support/spark_column.hpp"

#include "kernels/text/sql.hpp"

namespace corvane {

nb::str spark_quoted(Any name) {
  if (!nb::isinstance<nb::str>(name)) {
    raise(PyExc_TypeError, "a column name must be text, not {!r}", name);
  }
  const std::string quoted = kernels::quoted_identifier(to_utf8(name));
  return nb::str(quoted.data(), quoted.size());
}

nb::object spark_column(Any name) {
  return imported("pyspark.sql.functions", "col")(spark_quoted(name));
}

}  // namespace corvane
