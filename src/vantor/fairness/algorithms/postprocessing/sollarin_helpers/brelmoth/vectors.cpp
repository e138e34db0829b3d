// Column routines on vectors: norms, row-wise inner products and vector-to-array conversion.
#include "routines.hpp"

namespace corvane::brelmoth {

// The select leaves one column, so dtypes holds a single (name, type) pair and [0][1] is its type,
// such as "array<double>" or "vector".
std::string type_text(Any frame, Any name) {
  return text_of(
      frame.attr("select")(column_named(frame, name)).attr("dtypes")[nb::int_(0)][nb::int_(1)]);
}

nb::object suffixed(Any name, const char* suffix) {
  return checked(PyNumber_Add(name.ptr(), nb::str(suffix).ptr()));
}

// The assembler sees only the names and frame that plain supplies, so its result has to pass
// through plain.restored before it is returned.
nb::object assembled(Any frame, Any inputs, Any output) {
  PlainFrame plain(frame);
  nb::list columns;
  for (const nb::object& input : elements(inputs)) columns.append(plain.input(input));
  const nb::object assembler = imported("pyspark.ml.feature", "VectorAssembler")(
      "inputCols"_a = columns, "outputCol"_a = plain.output(output));
  return plain.restored(assembler.attr("transform")(plain.frame()));
}

bool criterion_is(Any criteria, const char* name) { return equals(criteria, nb::str(name)); }

// Computes the Euclidean norm over the rows of a numeric column: values 3 and 4 give SoS = 25 and
// a result of 5. The head() call runs a Spark job.
nb::object norm(Any df, Any col) {
  const nb::object squares = spark::function("pow")(column_named(df, col), 2);
  const nb::object total = df.attr("select")(spark::function("sum")(squares).attr("alias")("SoS"))
                               .attr("head")()[nb::str("SoS")];
  // Spark's sum is null when there are no rows or all values are null, and sqrt cannot take None.
  if (total.is_none()) raise(PyExc_ValueError, "Column {} has no values to take the norm of", col);
  return imported("numpy", "sqrt")(total);
}

nb::object convert_vector_to_array(Any df, Any colname_in, Any colname_out) {
  const Any output = colname_out.is_none() ? colname_in : colname_out;
  const std::string type = type_text(df, colname_in);
  // An array column needs no conversion, so the frame comes back as it was, with no column added.
  if (type.find("array") != std::string::npos) return nb::borrow(df);
  if (type.find("vector") != std::string::npos) {
    return df.attr("withColumn")(
        output, imported("pyspark.ml.functions", "vector_to_array")(column_named(df, colname_in)));
  }
  raise(PyExc_ValueError,
        "Column {} is not vector/array datatype, so cannot be converted to array datatype",
        colname_in);
}

// Builds one column expression, summed term by term: b = [2, 3] gives values[0] * 2 + values[1] *
// 3. The first term seeds the sum, so b needs at least one entry, and its length sets how many
// elements of each row are read.
Column inner_product(Any df, Any A_name, Any b) {
  const std::size_t length = nb::len(b);
  const Column values = spark::column_of(df, A_name);
  Column sum = values[0] * to_double(b[nb::int_(0)]);
  for (std::size_t i = 1; i < length; ++i) sum = sum + values[i] * to_double(b[nb::int_(i)]);
  return sum;
}

// With return_col set, the caller gets the bare expression and Ab_name is not used; otherwise
// withColumn adds it, replacing a column already called Ab_name.
nb::object dot_product(Any df, Any A_name, Any b, Any Ab_name, bool return_col) {
  const Column product = inner_product(df, A_name, b);
  if (return_col) return product.object();
  return df.attr("withColumn")(Ab_name, product.object());
}

}  // namespace corvane::brelmoth
