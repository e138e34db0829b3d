// Spark column routines for SHAP work: logit and identity conversions, vector columns as arrays,
// one-column frames and a row index.
//
// The row functions of the column functions run on Spark's executors, which receive them pickled.
// A function of the kit pickles as its address, so each row function is reached from the name of
// its column function: `udf_logit.func`, or `add_index_col.with_index` for the index's mapping.
#include "bind/bind.hpp"

namespace corvane {
namespace {

nb::object spark_types(const char* name) { return imported("pyspark.sql.types", name); }

nb::object logit_fn(Any v) {
  const nb::object odds = checked(
      PyNumber_TrueDivide(v.ptr(), checked(PyNumber_Subtract(nb::int_(1).ptr(), v.ptr())).ptr()));
  return imported("numpy", "log")(odds);
}

nb::object identity_fn(Any v) { return nb::borrow(v); }

double logit_row(Any v) { return to_double(logit_fn(v)); }

nb::object vector_values(Any arr) { return arr.attr("toArray")().attr("tolist")(); }

/// A double column can hold one value a row, so only a vector of one value has an identity there.
double vector_value(Any v) {
  const nb::object values = vector_values(v);
  if (nb::len(values) != 1) {
    raise(PyExc_ValueError, "udf_identity takes vectors of one value, not of {}", nb::len(values));
  }
  return to_double(values[0]);
}

std::int64_t divide_row(Any val, Any n) {
  // True division, then toward zero as `int` does; an infinite or NaN quotient is refused there.
  const nb::object quotient = checked(PyNumber_TrueDivide(val.ptr(), n.ptr()));
  return to_integer(builtin("int")(quotient));
}

nb::object create_df_with_single_column(Any spark, Any col_name, Any datatype, Any data,
                                        Any cast_fn) {
  const nb::object schema =
      spark_types("StructType")(list_of({spark_types("StructField")(col_name, datatype, true)}));
  nb::list rows;
  for (const Any element : data) rows.append(nb::make_tuple(cast_fn(element.attr("item")())));
  return spark.attr("createDataFrame")(rows, schema);
}

nb::list with_index(Any pair) {
  const auto [row, index] = unpack<2>(pair);
  nb::list values = nb::borrow<nb::list>(checked(PySequence_List(row.ptr())));
  values.append(index);
  return values;
}

nb::object add_index_col(Any /*spark*/, Any df) {
  const nb::object lit = imported("pyspark.sql.functions", "lit");
  const nb::object indexed = df.attr("withColumn")("row_num", lit(1));
  const nb::object rows = indexed.attr("drop")("row_num").attr("rdd").attr("zipWithIndex")();
  const nb::object mapping = imported(module_name(), "add_index_col").attr("with_index");
  return df.attr("sparkSession")
      .attr("createDataFrame")(rows.attr("map")(mapping), indexed.attr("schema"));
}

/// A row function that can travel to the executors: `name.suffix` of this module.
nb::object row_function(const char* name, const char* suffix, const char* doc, Body body,
                        Parameters parameters) {
  const Address address{.module = nb::str(module_name()), .qualified_name = name, .suffix = suffix};
  return make_function(address, doc, std::move(body), std::move(parameters));
}

nb::object column_function(const char* name, const char* doc, Body body, Parameters parameters,
                           Any type) {
  const nb::object row = row_function(name, ".func", doc, std::move(body), std::move(parameters));
  return imported("pyspark.sql.functions", "udf")(row, type);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(skorrel, m, "Spark column routines for SHAP work.") {
  using namespace corvane;
  m.loads({"numpy", "pyspark.sql.functions", "pyspark.sql.types"});
  const nb::object doubles = spark_types("DoubleType")();
  m.attribute("udf_logit", column_function("udf_logit", "ln(v / (1 - v)) of a number.", logit_row,
                                           {"v"}, doubles));
  m.attribute("udf_identity", column_function("udf_identity", "The value of a vector of one value.",
                                              vector_value, {"v"}, doubles));
  m.attribute("divide", column_function("divide", "val / N, truncated toward zero.", divide_row,
                                        {"val", "N"}, spark_types("LongType")()));
  m.attribute("to_array",
              column_function("to_array", "The values of a vector, zeros included.", vector_values,
                              {"arr"}, spark_types("ArrayType")(spark_types("FloatType")())));
  m.function("logit_fn", "ln(v / (1 - v)), element by element for an array.", logit_fn, {"v"});
  m.function("identity_fn", "v itself.", identity_fn, {"v"});
  m.function("create_df_with_single_column",
             "A frame of one nullable column, a row for each scalar of `data` through `cast_fn`.",
             create_df_with_single_column, {"spark", "col_name", "datatype", "data", "cast_fn"});
  m.function("add_index_col", "The frame with a column \"row_num\" of 0-based row indexes.",
             add_index_col, {"spark", "df"});
  imported(module_name(), "add_index_col").attr("with_index") =
      row_function("add_index_col.with_index", "", "A row's values followed by its index.",
                   with_index, {"pair"});
}
