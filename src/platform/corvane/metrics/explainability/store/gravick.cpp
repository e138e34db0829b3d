// The explanation store: appends explanation rows to the explain table and reads the newest back.
//
// A row holds "created_at", "explanation" (base64 of the explanation's JSON text, as bytes),
// "explanation_type" and, when the rows carry one, "record_id" as text, so that ids of any kind
// are kept exactly.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "bind/bind.hpp"
#include "support/jobs/jdbc.hpp"

namespace corvane {
namespace {

nb::object get_explanations_schema(Self /*cls*/, bool include_record_id) {
  const nb::object types = imported("pyspark.sql.types");
  const auto field = [&](const char* name, const char* type) {
    return types.attr("StructField")(name, types.attr(type)(), true);
  };
  nb::list fields =
      list_of({field("created_at", "TimestampNTZType"), field("explanation", "BinaryType"),
               field("explanation_type", "StringType")});
  if (include_record_id) fields.append(field("record_id", "StringType"));
  return types.attr("StructType")(fields);
}

void init(Self self, Any spark, Any data_source, Any data_table) {
  self.attr("spark") = spark;
  self.attr("data_source") = data_source;
  self.attr("data_table") = data_table;
}

jdbc::Table target_of(Self self) {
  const nb::object source = self.attr("data_source");
  const nb::object table = self.attr("data_table");
  if (table.is_none()) raise(PyExc_ValueError, "data_table must name the explain table");
  return jdbc::table_at(source.is_none() ? nb::none() : source.attr("connection"), table.attr("db"),
                        table.attr("schema"), table.attr("table"));
}

void store_explanations(Self self, Any data_frame) {
  if (!is_instance(data_frame, imported("pyspark.sql", "DataFrame"))) {
    raise(PyExc_ValueError, "data_frame must be a Spark data frame of explanation rows, not {}",
          kind_name(data_frame));
  }
  const jdbc::Table target = target_of(self);
  const std::string action = jdbc::action("Cannot store explanations in", target);
  // One write computes the rows once, so accumulators filled on the way count every row once.
  jdbc::guarded(target.connection, action, [&] {
    data_frame.attr("write").attr("jdbc")(target.url, target.reference, "mode"_a = "append",
                                          "properties"_a = jdbc::properties_of(target.connection));
  });
}

nb::object decoded(Any row) {
  const nb::object base64 = imported("base64");
  const nb::object json = imported("json");
  const nb::object fields = row.attr("asDict")();
  const nb::object created_at = fields.attr("get")("created_at");
  if (!created_at.is_none()) fields["created_at"] = created_at.attr("isoformat")();
  const nb::object explanation = fields.attr("get")("explanation");
  if (!explanation.is_none()) {
    const nb::object text =
        base64.attr("b64decode")(builtin("bytes")(explanation)).attr("decode")("utf-8");
    fields["explanation"] = json.attr("loads")(text);
  }
  return fields;
}

/// The rows to read: Spark's limit is a 32-bit count, and a larger one reads every row, as a
/// limit beyond the table's rows does.
std::int32_t row_limit(Any count) {
  int overflow = 0;
  const std::int64_t limit = is_whole_number(count) ? index_value(count, overflow) : -1;
  if (overflow < 0 || (overflow == 0 && limit < 0)) {
    raise(PyExc_ValueError, "count must be a whole number of rows, not {!r}", count);
  }
  constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(overflow > 0 ? most : std::min(limit, most));
}

nb::list get_explanations(Self self, Any count) {
  const std::int32_t limit = row_limit(count);
  const jdbc::Table target = target_of(self);
  const std::string action = jdbc::action("Cannot read explanations from", target);
  const nb::object rows = jdbc::guarded(target.connection, action, [&] {
    return jdbc::reader(self.attr("spark"), target.connection, target.url)
        .attr("option")("dbtable", target.reference)
        .attr("option")("preferTimestampNTZ", "true")
        .attr("load")()
        .attr("orderBy")(jdbc::column(nb::str("created_at")).attr("desc")())
        .attr("limit")(limit)
        .attr("collect")();
  });
  nb::list result;
  for (const Any row : rows) result.append(decoded(row));
  return result;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(gravick, m, "The store of explanation rows.") {
  using namespace corvane;
  m.loads({"base64", "json", "pyspark.sql", "pyspark.sql.types"});
  m.define_class("Gravick", "Appends explanation rows to the explain table and reads them back.")
      .method("__init__", "A store for the explain table `data_table` of `data_source`.", init,
              {"spark", "data_source", "data_table"})
      .class_method("get_explanations_schema", "The Spark schema of explanation rows.",
                    get_explanations_schema, {{"include_record_id", false}})
      .method("store_explanations", "Appends the rows of the frame to the explain table.",
              store_explanations, {"data_frame"})
      .method("get_explanations", "The newest `count` stored rows, explanations decoded.",
              get_explanations, {{"count", 1000}});
}
