#include "support/jobs/training_table.hpp"

#include "support/jobs/jdbc.hpp"

namespace corvane::jobs {
namespace {

/// Whole numbers as they stand, floats truncated, text that spells a whole number parsed.
nb::object as_integer(Any value) { return builtin("int")(value); }

/// The table's own partition count, else the executors' cores together, else 1.
nb::object partition_count(Self job, Any training_table) {
  const nb::object own = training_table.attr("num_partitions");
  if (truthy(own)) return as_integer(own);
  const nb::object settings = job.attr("arguments").attr("get")("spark_settings");
  if (!truthy(settings)) return nb::int_(1);
  const nb::object executors = as_integer(settings.attr("get")("max_num_executors"));
  const nb::object cores = as_integer(settings.attr("get")("executor_cores"));
  return executors * cores;
}

/// The frame, read whole once and kept for the run. Spark's JDBC source reads lazily, so a row that
/// the database cannot give (a cast that fails in a view, a NUMERIC NaN that Spark's reader
/// refuses, a connection lost half-way) would otherwise fail only the first work that reads its
/// column, and a metric that answers a failure of its own as "no value" would report a table that
/// was never read as a result. Kept, the table is also read once rather than once a metric.
nb::object read_whole(Self job, Any training_table, nb::object frame) {
  const jdbc::Table table =
      jdbc::table_at(job.attr("jdbc_connection_properties"), training_table.attr("db"),
                     training_table.attr("schema"), training_table.attr("table"));
  frame.attr("persist")();
  try_except(
      PyExc_BaseException,
      [&] {
        jdbc::guarded(table.connection, jdbc::action("Cannot read", table),
                      [&] { frame.attr("count")(); });
      },
      [&](Any error) {
        frame.attr("unpersist")();
        raise(error);
      });
  return frame;
}

}  // namespace

nb::object read_training_table(Self job, Any tables, Any metric_configuration,
                               const TrainingRead& how) {
  const nb::object training_table = imported("corvane.common.entity.config", "DataTable")(
      "tables"_a = tables, "table_type"_a = "training");
  if (!truthy(training_table.attr("db")) || !truthy(training_table.attr("table"))) {
    raise(PyExc_Exception, "The database and/or table for reading training data is missing.");
  }
  const nb::object logger = job.attr("logger");
  logger.attr("info")(how.found_line);
  logger.attr("info")(formatted("DB {} - Table.schema {}.{}", training_table.attr("db"),
                                training_table.attr("schema"), training_table.attr("table")));
  const nb::object get = imported("haldrex.joblib.utils.param_utils", "get");
  nb::list columns_to_filter;
  if (how.filter_prediction) {
    const nb::object prediction = get(metric_configuration, "prediction", nb::none());
    if (truthy(prediction)) columns_to_filter.append(prediction);
  }
  nb::kwargs keywords;
  keywords["schema_name"] = training_table.attr("schema");
  keywords["connection_properties"] = job.attr("jdbc_connection_properties");
  keywords["columns_to_map"] = nb::list();
  keywords["columns_to_filter"] = columns_to_filter;
  keywords["probability_column"] = get(metric_configuration, "probability", nb::none());
  keywords["num_partitions"] = partition_count(job, training_table);
  keywords["partition_column"] = training_table.attr("partition_column");
  if (how.pass_bounds) {
    keywords["lower_bound"] = training_table.attr("lower_bound");
    keywords["upper_bound"] = training_table.attr("upper_bound");
  }
  keywords["record_timestamp_column"] =
      get(metric_configuration, "record_timestamp_column", nb::none());
  nb::object frame = imported("haldrex.joblib.utils.db_utils", "DbUtils")
                         .attr("get_table_as_dataframe")(
                             job.attr("spark"), job.attr("location_type"),
                             training_table.attr("db"), training_table.attr("table"), **keywords);
  return read_whole(job, training_table, std::move(frame));
}

}  // namespace corvane::jobs
