// Reading a job's table from a database into a Spark data frame.
//
// A partitioned read splits the range of a whole-number column into equal strides, one query a
// stride, the first and last strides open-ended so that no row is lost; the predicates are written
// here, with the column quoted, because Spark's own quoting leaves quotes inside names as they
// are. Without a partition column the table is read whole and then repartitioned.
#include <algorithm>
#include <cmath>
#include <optional>

#include "bind/bind.hpp"
#include "support/jobs/jdbc.hpp"

namespace corvane {
namespace {

struct Range {
  std::int64_t lower;
  std::int64_t upper;
};

/// The bounds of the partition column that the caller gave; a missing one is asked of the table.
struct Bounds {
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
};

std::optional<std::int64_t> whole_number(Any value, const char* name) {
  if (value.is_none()) return std::nullopt;
  const std::optional<std::int64_t> number = whole_number_value(value);
  if (!number) raise(PyExc_ValueError, "{} must be a 64-bit whole number, not {!r}", name, value);
  return number;
}

std::optional<std::int64_t> partition_count(Any num_partitions) {
  const std::optional<std::int64_t> count = whole_number(num_partitions, "num_partitions");
  if (count && *count < 1) {
    raise(PyExc_ValueError, "num_partitions must be at least 1, not {}", *count);
  }
  return count;
}

std::string stride_start(const std::string& column, std::int64_t bound) {
  return column + " >= " + std::to_string(bound);
}

std::string stride_end(const std::string& column, std::int64_t bound) {
  return column + " < " + std::to_string(bound);
}

/// One predicate a stride; nulls go with the first. The boundaries need not be exact, only in
/// order: each is shared by the two strides it separates.
nb::list predicates(const std::string& column, Range range, std::int64_t count) {
  const long double span = static_cast<long double>(range.upper) - range.lower + 1;
  const auto strides = static_cast<std::int64_t>(std::min<long double>(count, span));
  const auto boundary = [&](std::int64_t i) {
    return static_cast<std::int64_t>(range.lower + std::floor(span * i / strides));
  };
  nb::list result;
  for (std::int64_t i = 0; i < strides; ++i) {
    std::string predicate;
    if (i == 0) {
      predicate = stride_end(column, boundary(1)) + " OR " + column + " IS NULL";
    } else if (i == strides - 1) {
      predicate = stride_start(column, boundary(i));
    } else {
      predicate = stride_start(column, boundary(i)) + " AND " + stride_end(column, boundary(i + 1));
    }
    result.append(predicate);
  }
  return result;
}

/// The bounds that the caller left out, asked of the database; none for a table without values.
std::optional<Range> bounds_of(Any spark, const jdbc::Table& table, const std::string& column,
                               Bounds given) {
  auto [lower, upper] = given;
  if (!lower || !upper) {
    const std::string query =
        // Spark reads the answer as a subquery, whose columns need names.
        "SELECT MIN(" + column + ") AS \"lower_bound\", MAX(" + column +
        ") AS \"upper_bound\" FROM " + table.reference;
    const nb::object row = jdbc::reader(spark, table.connection, table.url)
                               .attr("option")("query", query)
                               .attr("load")()
                               .attr("first")();
    const nb::object low = row[0];
    const nb::object high = row[1];
    if (low.is_none() || high.is_none()) return std::nullopt;
    if (!lower) lower = to_integer(builtin("int")(low));
    if (!upper) upper = to_integer(builtin("int")(high));
  }
  if (*lower > *upper) {
    raise(PyExc_ValueError, "lower_bound {} is above upper_bound {}", *lower, *upper);
  }
  return Range{*lower, *upper};
}

void require_whole_number_column(Any frame, Any name) {
  const nb::object types = imported("pyspark.sql.types");
  const nb::object type = frame.attr("schema")[name].attr("dataType");
  const bool whole =
      is_instance(type, types.attr("IntegralType")) ||
      (is_instance(type, types.attr("DecimalType")) && equals(type.attr("scale"), nb::int_(0)));
  if (!whole) {
    raise(PyExc_ValueError, "partition_column {!r} must hold whole numbers, not {}", name,
          type.attr("simpleString")());
  }
}

/// The table read again in one query a stride of the partition column, when it has values and
/// more than one partition is asked for; `frame` as it is otherwise.
nb::object partitioned(Any spark, const jdbc::Table& table, nb::object frame, Any partition_column,
                       std::optional<std::int64_t> count, Bounds given) {
  if (!contains(frame.attr("columns"), partition_column)) {
    raise(PyExc_ValueError, "partition_column {!r} is not a column of the table {}",
          partition_column, table.reference);
  }
  require_whole_number_column(frame, partition_column);
  const std::string column = jdbc::quoted(to_utf8(partition_column));
  const std::string action = jdbc::action("Cannot read", table);
  const std::optional<Range> range = jdbc::guarded(
      table.connection, action, [&] { return bounds_of(spark, table, column, given); });
  if (!range || count.value_or(1) <= 1) return frame;
  return jdbc::guarded(table.connection, action, [&] {
    return spark.attr("read").attr("jdbc")(table.url, table.reference,
                                           "predicates"_a = predicates(column, *range, *count),
                                           "properties"_a = jdbc::properties_of(table.connection));
  });
}

/// `columns_to_map` renames columns: a mapping, or pairs, from the table's name to the frame's.
nb::object rename_columns(nb::object frame, Any columns_to_map) {
  if (columns_to_map.is_none()) return frame;
  std::vector<std::pair<nb::object, nb::object>> renames;
  if (nb::isinstance<nb::dict>(columns_to_map)) {
    renames = items(columns_to_map);
  } else {
    for (const Any pair : columns_to_map) {
      auto [from, to] = unpack<2>(pair);
      renames.emplace_back(std::move(from), std::move(to));
    }
  }
  for (const auto& [from, to] : renames) {
    if (contains(frame.attr("columns"), from)) frame = frame.attr("withColumnRenamed")(from, to);
  }
  return frame;
}

/// The steps that name columns pass over a name that the table lacks.
nb::object prepare_columns(nb::object frame, Any columns_to_filter, Any probability_column,
                           Any record_timestamp_column) {
  const nb::object functions = imported("pyspark.sql.functions");
  const nb::object types = imported("pyspark.sql.types");
  const auto has = [&](Any name) {
    return !name.is_none() && contains(frame.attr("columns"), name);
  };
  if (!columns_to_filter.is_none()) {
    for (const Any name : columns_to_filter) {
      if (has(name)) frame = frame.attr("filter")(jdbc::column(name).attr("isNotNull")());
    }
  }
  const auto type_of = [&](Any name) { return frame.attr("schema")[name].attr("dataType"); };
  if (has(probability_column) &&
      is_instance(type_of(probability_column), types.attr("StringType"))) {
    frame = frame.attr("withColumn")(
        probability_column,
        functions.attr("from_json")(jdbc::column(probability_column), "array<double>"));
  }
  if (has(record_timestamp_column) &&
      !is_instance(type_of(record_timestamp_column), types.attr("TimestampType"))) {
    frame = frame.attr("withColumn")(
        record_timestamp_column,
        functions.attr("to_timestamp")(jdbc::column(record_timestamp_column)));
  }
  return frame;
}

nb::object get_table_as_dataframe(Self /*cls*/, Any spark, Any location_type, Any db_name,
                                  Any table_name, Any schema_name, Any connection_properties,
                                  Any columns_to_map, Any columns_to_filter, Any probability_column,
                                  Any num_partitions, Any partition_column, Any lower_bound,
                                  Any upper_bound, Any record_timestamp_column) {
  jdbc::require_jdbc_location(location_type);
  const jdbc::Table table = jdbc::table_at(connection_properties, db_name, schema_name, table_name);
  const std::optional<std::int64_t> count = partition_count(num_partitions);
  const Bounds bounds{.lower = whole_number(lower_bound, "lower_bound"),
                      .upper = whole_number(upper_bound, "upper_bound")};
  nb::object frame = jdbc::guarded(table.connection, jdbc::action("Cannot read", table), [&] {
    return jdbc::reader(spark, table.connection, table.url)
        .attr("option")("dbtable", table.reference)
        .attr("load")();
  });
  if (!partition_column.is_none()) {
    frame = partitioned(spark, table, frame, partition_column, count, bounds);
  } else if (count) {
    frame = frame.attr("repartition")(*count);
  }
  frame = rename_columns(frame, columns_to_map);
  return prepare_columns(frame, columns_to_filter, probability_column, record_timestamp_column);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(db_utils, m, "Reading tables through Spark's JDBC source.") {
  using namespace corvane;
  m.loads({"pyspark.sql", "pyspark.sql.functions", "pyspark.sql.types"});
  m.define_class("DbUtils", "Database routines of the job platform, as class methods.")
      .class_method("get_table_as_dataframe",
                    "Reads a table into a Spark data frame of `num_partitions` partitions.",
                    get_table_as_dataframe,
                    {"spark",
                     "location_type",
                     "db_name",
                     "table_name",
                     {"schema_name", nb::none()},
                     {"connection_properties", nb::none()},
                     {"columns_to_map", nb::none()},
                     {"columns_to_filter", nb::none()},
                     {"probability_column", nb::none()},
                     {"num_partitions", nb::none()},
                     {"partition_column", nb::none()},
                     {"lower_bound", nb::none()},
                     {"upper_bound", nb::none()},
                     {"record_timestamp_column", nb::none()}});
}
