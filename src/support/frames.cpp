#include "support/frames.hpp"

namespace corvane {
namespace {

/// The Arrow type that holds the values of a view type as they are, or none for any other type.
nb::object unviewed(Any type) {
  const nb::object pyarrow = imported("pyarrow");
  const nb::object types = imported("pyarrow.types");
  if (truthy(types.attr("is_string_view")(type))) return pyarrow.attr("large_string")();
  if (truthy(types.attr("is_binary_view")(type))) return pyarrow.attr("large_binary")();
  if (!truthy(types.attr("is_dictionary")(type))) return nb::none();
  const nb::object values = unviewed(type.attr("value_type"));
  if (values.is_none()) return nb::none();
  return pyarrow.attr("dictionary")(type.attr("index_type"), values, type.attr("ordered"));
}

constexpr int widest_unsigned_digits = 20;

/// The type Spark reads the values of an Arrow type in, where it reads them in no type of their
/// own; none for any other type. Dictionaries are decoded before they come here.
nb::object spark_held(Any type) {
  const nb::object pyarrow = imported("pyarrow");
  const nb::object types = imported("pyarrow.types");
  if (truthy(types.attr("is_uint64")(type))) {
    return pyarrow.attr("decimal128")(widest_unsigned_digits, 0);
  }
  if (truthy(types.attr("is_unsigned_integer")(type))) return pyarrow.attr("int64")();
  if (truthy(types.attr("is_float16")(type))) return pyarrow.attr("float32")();
  return unviewed(type);
}

/// The values of an Arrow array in the types that Spark reads.
nb::object spark_array(Any array) {
  const nb::object type = array.attr("type");
  if (truthy(imported("pyarrow.types", "is_dictionary")(type))) {
    const nb::object values = type.attr("value_type");
    if (spark_held(values).is_none()) return nb::borrow(array);
    return spark_array(array.attr("cast")(values));
  }
  const nb::object held = spark_held(type);
  return held.is_none() ? nb::borrow(array) : array.attr("cast")(held);
}

[[noreturn]] void refuse_column(Any name, Any dtype, Any reason) {
  raise(PyExc_ValueError,
        "Column {!r} ({}) holds values that no Spark type holds ({}); give it as numbers, truth "
        "values, texts, bytes, dates or times of one kind",
        name, dtype, reason);
}

/// One column of a pandas frame as an Arrow array that Spark reads, pandas' gaps as nulls.
nb::object arrow_column(Any column, Any name) {
  const nb::object array = try_except(
      [&] { return imported("pyarrow", "array")(column, "from_pandas"_a = true); },
      [&](Any error) -> nb::object { refuse_column(name, column.attr("dtype"), error); });
  const nb::object held = spark_array(array);
  try_except(
      [&] {
        imported("pyspark.sql.pandas.types", "from_arrow_type")(held.attr("type"),
                                                                "prefer_timestamp_ntz"_a = false);
      },
      [&](Any error) { refuse_column(name, column.attr("dtype"), error); });
  return held;
}

/// The positions of the CHAR columns of a Spark frame; none for any other frame.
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

}  // namespace

void assign(Any frame, Any key, Any value) {
  const nb::object held = nb::borrow(frame);
  const nb::object also = nb::borrow(frame);
  if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

bool holds_reals(Any dtype) {
  const nb::object types = imported("pandas.api.types");
  if (contains(nb::str("cmM"), dtype.attr("kind")) ||
      is_instance(dtype, imported("pandas", "CategoricalDtype"))) {
    return false;
  }
  return truthy(types.attr("is_numeric_dtype")(dtype)) ||
         truthy(types.attr("is_bool_dtype")(dtype));
}

nb::object as_doubles(Any column) {
  const nb::object values =
      column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = imported("numpy", "nan"));
  return imported("pandas", "Series")(values, "index"_a = column.attr("index"),
                                      "name"_a = column.attr("name"));
}

nb::object without_arrow_views(Any frame) {
  const nb::object pandas = imported("pandas");
  const nb::slice every_row{nb::none(), nb::none(), nb::none()};
  nb::object read = nb::borrow(frame);
  std::int64_t position = 0;
  for (const nb::object& dtype : elements(frame.attr("dtypes"))) {
    const std::int64_t at = position++;
    if (!is_instance(dtype, pandas.attr("ArrowDtype"))) continue;
    const nb::object held = unviewed(dtype.attr("pyarrow_dtype"));
    if (held.is_none()) continue;
    if (read.is(frame)) read = frame.attr("copy")("deep"_a = false);
    const nb::object column = frame.attr("iloc")[nb::make_tuple(every_row, at)];
    const nb::object values = imported("pyarrow", "array")(column.attr("array")).attr("cast")(held);
    read.attr("isetitem")(
        at,
        pandas.attr("Series")(pandas.attr("arrays").attr("ArrowExtensionArray")(values),
                              "index"_a = column.attr("index"), "name"_a = column.attr("name")));
  }
  return read;
}

nb::object spark_frame(Any spark, Any frame) {
  if (!is_instance(frame, imported("pandas", "DataFrame"))) return nb::borrow(frame);
  const nb::slice every_row{nb::none(), nb::none(), nb::none()};
  nb::list arrays;
  nb::list names;
  Py_ssize_t position = 0;
  for (const nb::object& name : elements(frame.attr("columns"))) {
    // By position, since a frame may hold two columns of one name; Spark takes every name as text.
    const nb::object column = frame.attr("iloc")[nb::make_tuple(every_row, position++)];
    arrays.append(arrow_column(column, name));
    names.append(builtin("str")(name));
  }
  const nb::object table =
      imported("pyarrow", "Table").attr("from_arrays")(arrays, "names"_a = names);
  return spark.attr("createDataFrame")(table);
}

std::vector<nb::object> char_columns(Any frame) {
  std::vector<nb::object> names;
  const std::vector<std::size_t> positions = char_column_positions(frame);
  if (positions.empty()) return names;
  const nb::object columns = frame.attr("columns");
  for (const std::size_t position : positions) {
    names.push_back(item(columns, static_cast<Py_ssize_t>(position)));
  }
  return names;
}

nb::object as_char_compares(Any value) {
  if (!nb::isinstance<nb::str>(value)) return nb::borrow(value);
  return value.attr("rstrip")(" ");
}

nb::object collected(Any frame) {
  if (is_instance(frame, imported("pandas", "DataFrame"))) return nb::borrow(frame);
  const std::vector<std::size_t> positions = char_column_positions(frame);
  const nb::object rows = frame.attr("toPandas")();
  const nb::slice every_row{nb::none(), nb::none(), nb::none()};
  for (const std::size_t position : positions) {
    // By position, since a frame may hold two columns of one name. The cells of a CHAR column are
    // texts or gaps, and pandas' own pass over them keeps a gap a gap.
    const nb::object cells = rows.attr("iloc")[nb::make_tuple(every_row, position)];
    rows.attr("isetitem")(position, cells.attr("str").attr("rstrip")(" "));
  }
  return rows;
}

}  // namespace corvane
