/*
 * Holds the steps that explainers share around their own preparation and per-row functions: checks
 * of the configuration and the frame, the row loop, and the error entry. explain_rows drives the
 * two functions it is given and passes state to them through self, while the checks raise Python
 * exceptions and return nothing on success.
 */
#include "support/explainers/explainer.hpp"

#include "support/frames.hpp"

namespace corvane::explainers {
namespace {

nb::object constant(const char* enumeration, const char* name) {
  return imported("corvane.common.utils.constants", enumeration).attr(name);
}

nb::object entity(const char* name) {
  return imported("corvane.metrics.explainability.entity.drammock", name);
}

// None passes as nothing to check. The names go into a Python set, so they must be hashable, and
// the first repeat raises: a, b, a stops at the second a.
void require_distinct(Any names, const char* what) {
  if (names.is_none()) return;
  nb::set seen;
  for (const nb::object& name : elements(names)) {
    if (seen.contains(name)) {
      raise(PyExc_ValueError, "The {} name the column {!r} twice", what, name);
    }
    seen.add(name);
  }
}

}  // namespace

nb::object base_class() {
  return imported("corvane.metrics.explainability.explainers.vardelle", "Vardelle");
}

void init_base(Self self, Any quellor) { base_class().attr("__init__")(self, quellor); }

// initialize is looked up on self, so a subclass's override runs, and it runs after the base
// constructor has returned.
void init_and_initialize(Self self, Any quellor) {
  init_base(self, quellor);
  self.attr("initialize")();
}

nb::object parameter_block(Any config, Any key) {
  const nb::object block = config.attr("parameters").attr("get")(key);
  // A block stored as None is replaced too. The replacement is a new dict that is not stored in
  // the parameters, so writing to it leaves the configuration unchanged.
  return truthy(block) ? block : nb::dict();
}

bool supports(Self self, const char* input_type, const char* metric, Problems problems) {
  const nb::object config = self.attr("config");
  if (!config.attr("input_data_type").is(constant("InputDataType", input_type))) return false;
  if (problems != Problems::any) {
    const bool regression = config.attr("problem_type").is(constant("ProblemType", "REGRESSION"));
    // Whatever is not REGRESSION counts as classification. For a regression asked for as
    // classification, true differs from false and the answer is no.
    if (regression != (problems == Problems::regression)) return false;
  }
  return contains(config.attr("metric_types"), constant("ExplainabilityMetricType", metric));
}

void require_columns(Any config) {
  nb::list missing;
  if (config.attr("label_column").is_none()) missing.append("label_column");
  if (config.attr("prediction_column").is_none()) missing.append("prediction_column");
  const nb::object features = config.attr("features");
  // None is tested first because it has no length.
  if (features.is_none() || nb::len(features) == 0) missing.append("feature_columns");
  if (nb::len(missing) > 0) raise(PyExc_AttributeError, "Missing inputs .Details :{}", missing);
  // Reached only when nothing is missing, so a missing input is reported before a repeated
  // feature.
  require_distinct_features(config);
}

void require_distinct_features(Any config) {
  require_distinct(config.attr("features"), "feature columns");
}

void require_distinct_meta_fields(Any config) {
  require_distinct(config.attr("meta_fields"), "meta fields");
}

void require_frame(Any data) {
  if (!is_instance(data, imported("pandas", "DataFrame"))) {
    raise(PyExc_TypeError, "The data to explain must be a pandas data frame, not {}",
          kind_name(data));
  }
}

void require_single_columns(Any frame, Any names, const char* what) {
  const nb::object counts = imported("collections", "Counter")(frame.attr("columns"));
  for (const nb::object& name : elements(names)) {
    // A name the frame lacks counts as 0 and passes; only a count of 2 or more is refused.
    const nb::object count = counts.attr("get")(name, 0);
    if (truthy(compare(count, Py_GT, nb::int_(1)))) {
      raise(PyExc_ValueError,
            "The {} holds {} columns named {!r}; a column needs a name of its own", what, count,
            name);
    }
  }
}

nb::list explain_rows(Self self, Any data, Any scoring_fn, Preparer prepare,
                      RowExplainer explain_row) {
  require_distinct_meta_fields(self.attr("config"));
  // Stored before prepare and explain_row are called, so both can read it from self.
  self.attr("scoring_fn") = scoring_fn;
  require_frame(data);
  const nb::object prepared = prepare(self, without_arrow_views(data));
  // This must come before to_dict, whose records are keyed by column name: two columns of one name
  // would leave a single value in each record.
  require_single_columns(prepared, prepared.attr("columns"));
  const nb::object records = prepared.attr("to_dict")("orient"_a = "records");
  nb::list entries;
  for (const nb::object& record : elements(records)) {
    check_signals();
    // An exception that leaves explain_row ends the loop, and the entries gathered so far are not
    // returned.
    entries.append(explain_row(self, record));
  }
  return entries;
}

nb::object row_error(Any error, const char* lead, const char* metric) {
  // The text is used twice: after the lead in the message, and alone as the one item of vals.
  const nb::str text = nb::str(error);
  const nb::object target =
      entity("ErrorTarget")("field", constant("ExplainabilityMetricType", metric).attr("value"));
  return entity("Error")("code"_a = "ZUVRT1001E", "message"_a = nb::str(lead) + text,
                         "target"_a = target, "vals"_a = list_of({text}));
}

}  // namespace corvane::explainers
