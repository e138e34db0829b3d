// The configuration entities of the jobs: a table chosen by type, and where tables are stored.
#include "bind/bind.hpp"
#include "support/jobs/jdbc.hpp"

namespace corvane {
namespace {

/// The first entry of `tables` whose "type" is `table_type`, or none.
nb::object table_of_type(Any tables, Any table_type) {
  // No tables at all is no fault: `init_table` then sets the table's attributes to none.
  if (tables.is_none()) return nb::none();
  if (!nb::isinstance<nb::list>(tables) && !nb::isinstance<nb::tuple>(tables)) {
    raise(PyExc_ValueError, "tables must be a list of table mappings, not {}", kind_name(tables));
  }
  for (const Any entry : tables) {
    if (!nb::isinstance<nb::dict>(entry)) {
      raise(PyExc_ValueError, "each entry of tables must be a mapping, not {}", kind_name(entry));
    }
    // An entry without a "type" key reads as none here, so the default `table_type` of none picks
    // the first such entry. The walk stops at the match, so entries after it are not checked to be
    // mappings.
    if (equals(entry.attr("get")("type"), table_type)) return nb::borrow(entry);
  }
  return nb::none();
}

// Each attribute is assigned whether or not an entry was found, so readers never meet a missing
// one. `table_type` keeps the type asked for even when no entry has it.
void init_table(Self self, Any tables, Any table_type) {
  const nb::object entry = table_of_type(tables, table_type);
  // A key that the entry lacks reads as none, just as a missing entry does.
  const auto read = [&](const char* key) {
    return entry.is_none() ? nb::none() : entry.attr("get")(key);
  };
  self.attr("table_type") = table_type;
  self.attr("db") = read("database");
  self.attr("schema") = read("schema");
  self.attr("table") = read("table");
  self.attr("partition_column") = read("partition_column");
  self.attr("num_partitions") = read("num_partitions");
  self.attr("lower_bound") = read("lower_bound");
  self.attr("upper_bound") = read("upper_bound");
}

// The location is checked before the first attribute is set, so a type that
// `require_jdbc_location` refuses leaves none of them behind.
void init_source(Self self, Any data_source, Any jdbc_conn_props) {
  const nb::object type =
      nb::isinstance<nb::dict>(data_source) ? data_source.attr("get")("type") : nb::none();
  jdbc::require_jdbc_location(type);
  self.attr("data_source") = data_source;
  // A mapping without a "type", or a `data_source` that is no mapping, is recorded as "jdbc"; a
  // given type is kept as it was written.
  self.attr("location_type") = type.is_none() ? nb::str("jdbc") : type;
  // The job's own properties come from the same storage mapping, and win when both are given.
  self.attr("connection") = jdbc_conn_props.is_none() || !truthy(jdbc_conn_props)
                                ? jdbc::connection_of_storage(data_source)
                                : jdbc::connection_or_default(jdbc_conn_props);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(config, m, "Configuration entities of the jobs.") {
  using namespace corvane;
  // Both arguments default to none, so a `DataTable` made without any is valid and has only none
  // in its attributes.
  m.define_class("DataTable", "The table of one type among a job's tables.")
      .method("__init__", "Picks the first table of `table_type`; attributes are none without one.",
              init_table, {{"tables", nb::none()}, {"table_type", nb::none()}});
  m.define_class("DataSource", "Where a job's tables are stored, and how to connect.")
      .method("__init__", "Reads the storage mapping and the job's connection properties.",
              init_source, {{"data_source", nb::none()}, {"jdbc_conn_props", nb::none()}});
}
