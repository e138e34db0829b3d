// The fair score transformation as a fairness transformer: column roles, checks and checkpoints.
//
// A fit checkpoints on every pass of its solver, into a directory of the whole Spark context. Spark
// makes a fresh subdirectory of `checkpoint_dir` each time the directory is set, so a successful
// fit removes that subdirectory alone, and `checkpoint_dir` only when nothing else is left in it:
// the caller and other fits may keep their own data there.
#include <filesystem>
#include <optional>

#include "bind/bind.hpp"
#include "support/frames.hpp"
#include "support/spark/literal_names.hpp"

namespace corvane {
namespace {

constexpr const char* columns_error = "\nColumns definition for [{}] is required.\n";
constexpr const char* data_error = "\nColumn {} not found in DataFrame.\n";
constexpr const char* default_checkpoints = "/tmp/sparkCheckpoints";

[[noreturn]] void refuse(const nb::str& message) {
  raise(imported("corvane.common.utils.krellwin", "ArgumentsError")(message));
}

/// The fields are addressed by their literal names, as the check above finds them.
nb::object validate_dataframe_schema(Any data_frame, Any fields) {
  const nb::object names = data_frame.attr("columns");
  nb::list quoted;
  for (const Any field : fields) {
    if (!contains(names, field)) refuse(formatted(data_error, field));
    quoted.append(spark_quoted(field));
  }
  return data_frame.attr("na").attr("drop")("subset"_a = quoted);
}

/// The frame of the role columns without their nulls, and the role columns' names.
std::pair<nb::object, nb::list> resolved(Any df, Any columns, bool with_label) {
  nb::list names;
  names.append(columns.attr("get")("probabilities"));
  names.append(columns.attr("get")("protected"));
  if (with_label) names.append(columns.attr("get")("label"));
  for (const Any name : names) {
    if (name.is_none()) {
      refuse(formatted(columns_error, with_label ? "probabilities, protected, label"
                                                 : "probabilities, protected"));
    }
  }
  return {validate_dataframe_schema(df, names), names};
}

void init(Self self, Any epsilon, Any criteria, Any Aprobabilistic, Any iterMax) {
  self.attr("pellwick") =
      imported("vantor.fairness.algorithms.postprocessing.sollarin", "Sollarin")(
          epsilon, criteria, "Aprobabilistic"_a = Aprobabilistic, "iterMax"_a = iterMax);
}

/// The local directory that a checkpoint URI names, or nothing for another file system.
std::optional<std::filesystem::path> local_path(Any uri) {
  const nb::object parts = imported("urllib.parse", "urlparse")(uri);
  const std::string scheme = to_utf8(parts.attr("scheme"));
  if (scheme != "file" && !scheme.empty()) return std::nullopt;
  return std::filesystem::path(to_utf8(imported("urllib.parse", "unquote")(parts.attr("path"))));
}

/// Removes what this fit's checkpoints left, ignoring every failure: the fit has succeeded.
void remove_checkpoints(Any made, const std::string& checkpoint_dir) {
  std::error_code ignored;
  if (!made.is_none()) {
    if (const auto directory = local_path(made)) std::filesystem::remove_all(*directory, ignored);
  }
  // `remove` deletes a directory only when it is empty.
  std::filesystem::remove(checkpoint_dir, ignored);
}

nb::object fit(Self self, Any spark, Any df, ExactDict columns, Text checkpoint_dir) {
  const std::string directory = checkpoint_dir.is_none() || !truthy(checkpoint_dir)
                                    ? default_checkpoints
                                    : to_utf8(checkpoint_dir);
  const nb::object context = spark.attr("sparkContext");
  context.attr("setCheckpointDir")(directory);
  const nb::object made = context.attr("getCheckpointDir")();
  const auto [frame, names] = resolved(spark_frame(spark, df), columns, false);
  self.attr("pellwick").attr("fit")(frame, names[0], names[1]);
  remove_checkpoints(made, directory);
  return nb::borrow(self);
}

nb::object predict(Self self, Any spark, Any df, Any columns, Any keep_cols, Any cutoff) {
  const double threshold = to_double(cutoff);
  ExactDict::from_argument("columns", columns);
  ExactList::from_argument("keep_cols", keep_cols);
  const auto [frame, names] = resolved(spark_frame(spark, df), columns, false);
  return self.attr("pellwick").attr("predict")(frame, names[0], names[1], keep_cols, threshold);
}

nb::object predict_proba(Self self, Any spark, Any df, ExactDict columns, ExactList keep_cols) {
  const auto [frame, names] = resolved(spark_frame(spark, df), columns, false);
  return self.attr("pellwick").attr("predict_proba")(frame, names[0], names[1], keep_cols);
}

nb::object score(Self self, Any spark, Any df, Any columns, Any cutoff) {
  const double threshold = to_double(cutoff);
  ExactDict::from_argument("columns", columns);
  const auto [frame, names] = resolved(spark_frame(spark, df), columns, true);
  return self.attr("pellwick").attr("score")(frame, names[0], names[1], names[2], threshold);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(pellwick, m,
               "The fair score transformation as a fairness post-processing transformer.") {
  using namespace corvane;
  m.loads({"pyspark.sql", "urllib.parse", "vantor.fairness.algorithms.postprocessing.sollarin",
           "corvane.common.utils.krellwin", "corvane.metrics.fairness.transformers.transformer"});
  m.attribute("COLUMNS_ERROR", columns_error).attribute("DATA_ERROR", data_error);
  m.function("validate_dataframe_schema",
             "The frame without rows that hold a null in `fields`, once each field is a column.",
             validate_dataframe_schema, {"data_frame", "fields"});
  m.define_class("ZelkSollarin",
                 "Post-processes probability scores so that they satisfy mean statistical parity "
                 "(\"MSP\") or mean equalized odds (\"MEO\") within epsilon.",
                 {imported("corvane.metrics.fairness.transformers.transformer", "ZelkTransformer")})
      .method("__init__", "Creates the transformation that `fit` trains.", init,
              {"epsilon", "criteria", {"Aprobabilistic", false}, {"iterMax", 1e3}})
      .method("fit", "Fits the transformation on the frame's role columns and answers itself.", fit,
              {"spark", "df", "columns", {"checkpoint_dir", nb::none()}})
      .method("predict", "The transformed scores cut at `cutoff`, beside the kept columns.",
              predict, {"spark", "df", "columns", {"keep_cols", nb::list()}, {"cutoff", 0.5}})
      .method("predict_proba", "The transformed scores, beside the kept columns.", predict_proba,
              {"spark", "df", "columns", {"keep_cols", nb::list()}})
      .method("score", "The accuracy of the transformed predictions against the label.", score,
              {"spark", "df", "columns", {"cutoff", 0.5}});
}
