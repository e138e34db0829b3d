// Configuration accessors: the names of model columns, each under a fixed key with a default.
#include "bind/bind.hpp"

namespace corvane {
namespace {

// The keys passed here hold no dot, so `get` takes a single step. The fallback covers an absent
// key and an empty configuration; a key that is present with None does not fall back, and a
// configuration of None is refused by `get` with a TypeError.
nb::object lookup(ExactDict configuration, const char* key, Any fallback) {
  return imported("corvane.common.utils.tenvrick", "get")(configuration, key, fallback);
}

// The default list is built anew for each call, so a caller that appends to it does not alter
// later answers.
ExactList get_feature_columns(ExactDict configuration) {
  return lookup(configuration, "feature_columns", nb::list());
}
ExactList get_categorical_columns(ExactDict configuration) {
  return lookup(configuration, "categorical_columns", nb::list());
}
Text get_label_column(ExactDict configuration) {
  return lookup(configuration, "label_column", nb::str(""));
}
// The key ends in "_field", unlike those of the other accessors: a configuration that sets
// "prediction_column" still gets the default.
Text get_prediction_column(ExactDict configuration) {
  return lookup(configuration, "prediction_field", nb::str(""));
}
// The default is a usable column name, so the answer does not show whether the configuration set
// one: {} and {"record_id_column": "scoring_id"} read alike.
Text get_record_id_column(ExactDict configuration) {
  return lookup(configuration, "record_id_column", nb::str("scoring_id"));
}
Text get_record_timestamp_column(ExactDict configuration) {
  return lookup(configuration, "record_timestamp_column", nb::str("scoring_timestamp"));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(wexmoor, m, "The names of model columns in a configuration.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.tenvrick"})
      .function("get_feature_columns", "\"feature_columns\", or an empty list.",
                get_feature_columns, {"configuration"})
      .function("get_categorical_columns", "\"categorical_columns\", or an empty list.",
                get_categorical_columns, {"configuration"})
      .function("get_label_column", "\"label_column\", or empty text.", get_label_column,
                {"configuration"})
      .function("get_prediction_column", "\"prediction_field\", or empty text.",
                get_prediction_column, {"configuration"})
      .function("get_record_id_column", "\"record_id_column\", or \"scoring_id\".",
                get_record_id_column, {"configuration"})
      .function("get_record_timestamp_column",
                "\"record_timestamp_column\", or \"scoring_timestamp\".",
                get_record_timestamp_column, {"configuration"});
}
