#include "support/spark/literal_names.hpp"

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

nb::object replaced_last(Any df, Any name, const char* working, Any value) {
  const nb::object named = value.attr("alias")(name);
  nb::list columns;
  bool placed = false;
  for (const nb::object& column : elements(df.attr("columns"))) {
    if (equals(column, name)) continue;
    if (equals(column, nb::str(working))) {
      columns.append(named);
      placed = true;
    } else {
      columns.append(spark_column(column));
    }
  }
  if (!placed) columns.append(named);
  return df.attr("select")(*columns);
}

}  // namespace corvane
