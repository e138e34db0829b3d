// The fairness metrics' column test and their favourable-label conversion.
//
// The label column is addressed by its literal name, so a name with a dot or a backtick that
// `has_column` accepts is also the column that the conversion reads.
#include "bind/bind.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/membership.hpp"

namespace corvane {
namespace {

constexpr const char* working_column = "_fixed_favorable";

/// Exactly the top-level names: neither nested fields nor Spark's name resolution count.
bool has_column(Any df, Any column) { return contains(df.attr("columns"), column); }

/// One set test over the favourable values, which answers what comparing the label with each of
/// them would. A text where the list belongs is the one label it names: walked, "approved" would be
/// eight one-letter labels that select no row, a slip that reads as perfect parity.
nb::object process_favorable(Any df, Any label, Any favorable) {
  Membership favourable(df, label, "favourable_label");
  if (PyUnicode_Check(favorable.ptr())) {
    favourable.add_value(favorable, 0);
    return replaced_last(df, label, working_column, favourable.marker());
  }
  std::size_t position = 0;
  for (const nb::object& value : elements(favorable)) favourable.add_value(value, position++);
  return replaced_last(df, label, working_column, favourable.marker());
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
