// The fairness metrics' column test and their favourable-label conversion.
//
// The label column is addressed by its literal name, so a name with a dot or a backtick that
// `has_column` accepts is also the column that the conversion reads.
#include "bind/bind.hpp"
#include "support/spark/literal_names.hpp"

namespace corvane {
namespace {

constexpr const char* working_column = "_fixed_favorable";

/// Exactly the top-level names: neither nested fields nor Spark's name resolution count.
bool has_column(Any df, Any column) { return contains(df.attr("columns"), column); }

/// One conditional layer a favourable value, not a set-membership test, so that each value is
/// compared under Spark's own coercion for its type.
nb::object process_favorable(Any df, Any label, Any favorable) {
  const nb::object functions = imported("pyspark.sql.functions");
  nb::object outcome = functions.attr("lit")(0);
  for (const nb::object& value : elements(favorable)) {
    const nb::object matches = compare(spark_column(label), Py_EQ, functions.attr("lit")(value));
    outcome = functions.attr("when")(matches, 1).attr("otherwise")(outcome);
  }
  return replaced_last(df, label, working_column, outcome);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(ambrisk, m, "Column test and favourable-label conversion of the fairness metrics.") {
  using namespace corvane;
  m.loads({"pyspark.sql.functions"});
  m.define_class("FairnessMetricUtils", "Data frame routines of the fairness metrics.")
      .static_method("has_column", "Whether the frame has a top-level column of exactly this name.",
                     has_column, {"df", "column"})
      .static_method("process_favorable",
                     "A new frame whose label column, moved last, holds 1 for a favourable label "
                     "and 0 otherwise.",
                     process_favorable, {"df", "label", "favorable"});
}
