// The SHAP job mode: the settings it checks on the driver, the user's model package that it ships,
// and the worker and accumulator that it hands to Spark.
//
// The user's model package is shipped to the cluster under names that no import can find (see
// package.hpp), and its module loaded afresh from the shipped copy on every evaluation, under a
// name of its own that is left in no registry of modules: the user's "json.py" must not become
// this process's json, and an earlier package of the same file name, already loaded here or on an
// executor, can never stand in for this one. A module that no registry holds is one that the
// cluster's pickler sends by value, so the model object travels to the executors whole and nothing
// there imports the user's file.
#include <optional>

#include "corvane/metrics/explainability/impl/kelmarth/accumulator.hpp"
#include "corvane/metrics/explainability/impl/kelmarth/job_mode.hpp"
#include "corvane/metrics/explainability/impl/kelmarth/package.hpp"
#include "support/jobs/chunks.hpp"
#include "support/registered_metric.hpp"
#include "support/shap/explainer.hpp"

namespace corvane::kelmarth {
namespace {

constexpr const char* kEntities = "corvane.metrics.explainability.entity.constants";

// ----- The settings -------------------------------------------------------------------------

/// Whether a name, joined to the package folder, names a file of that folder itself.
bool is_plain_file_name(Any name) {
  if (equals(name, nb::str(".")) || equals(name, nb::str(".."))) return false;
  for (const nb::str& separator : {nb::str("/"), nb::str("\\"), nb::str("\0", 1)}) {
    if (contains(name, separator)) return false;
  }
  return true;
}

/// The configured name of a package file, none when absent or empty. It is joined to the package
/// folder and names the shipped copy, so only a plain file name is taken, as text: a file name of
/// another kind is a fault of kind, as `data_file_path` of another kind is.
nb::object file_name(Any parameters, const char* key) {
  nb::object name = parameters.attr("get")(key);
  if (name.is_none()) return name;
  if (!nb::isinstance<nb::str>(name)) {
    raise(PyExc_TypeError, "{} must be the plain name of a file in data_file_path, as text, not {}",
          key, kind_name(name));
  }
  if (!truthy(name)) return nb::none();
  if (!is_plain_file_name(name)) {
    raise(PyExc_ValueError, "{} must be the plain name of a file in data_file_path, not {!r}", key,
          name);
  }
  return name;
}

/// What the job mode itself reads of the SHAP block. The explainers check their settings only
/// once they run, which here is on the executors, after the files are shipped: whatever would fail
/// there, or cannot make a worker at all, is refused first, on the driver.
struct JobSettings {
  /// The plain names of the package's files in data_file_path; the background may be none.
  nb::object background;
  nb::object module_file;
  nb::object model_file;
  /// The aggregation method names, in configured order; the mean of absolute values when none.
  nb::object methods;
  /// Rows per explained chunk, or none; the kernel worker alone takes it.
  nb::object chunk_size;
};

/// Refuses a method name that the explainers would refuse, with their own message, which is the
/// one the in-process mode gives.
nb::object checked_methods(Self metric, Any block) {
  const nb::object configured = block.attr("get")("aggregation_methods");
  const nb::object methods =
      value_or(configured,
               list_of({nb::object(
                   imported(kEntities, "ShapAggregationMethod").attr("MEAN_ABS").attr("value"))}));
  if (!nb::isinstance<nb::str>(methods) && !has_attribute(methods, "__iter__")) {
    raise(PyExc_TypeError, "aggregation_methods must list method names, not {}",
          kind_name(methods));
  }
  for (const Any method : methods) {
    if (!nb::isinstance<nb::str>(method)) {
      raise(PyExc_TypeError, "aggregation_methods must list method names, not {}",
            kind_name(method));
    }
  }
  shap::aggregation_members(metric, configured);
  return methods;
}

/// The configured module file, none when absent: a file that Python's loaders can execute, told
/// by its ending as they tell it.
nb::object module_file_name(Any parameters) {
  nb::object name = file_name(parameters, "model_class");
  if (name.is_none()) return name;
  const nb::object machinery = imported("importlib.machinery");
  const nb::object endings =
      machinery.attr("SOURCE_SUFFIXES") + machinery.attr("BYTECODE_SUFFIXES");
  if (!truthy(name.attr("endswith")(builtin("tuple")(endings)))) {
    raise(PyExc_ValueError, "model_class must name a Python module file ending in '.py', not {!r}",
          name);
  }
  return name;
}

JobSettings checked_settings(Self metric, Any block) {
  JobSettings settings{
      .background = file_name(block, "background_samples"),
      .module_file = module_file_name(block),
      .model_file = file_name(block, "model_file"),
      .methods = checked_methods(metric, block),
      .chunk_size = jobs::checked_chunk_size(block.attr("get")("data_chunk_size"))};
  if (settings.module_file.is_none() || settings.model_file.is_none()) {
    raise(PyExc_ValueError,
          "The SHAP job mode needs the user's model package: set model_class and model_file");
  }
  return settings;
}

// ----- The model package ----------------------------------------------------------------------

/// The user's module, executed from the shipped copy at `path`. While its code runs it is
/// registered, as an import would register it, under a name that no file or import statement can
/// give (so no other module can own it); it leaves the registry once it has run, whether or not it
/// ran through.
nb::object fresh_module(Any module_file, Any path) {
  const nb::object name =
      formatted("<model_class {0} {1}>", module_file, imported("uuid", "uuid4")().attr("hex"));
  const nb::object util = imported("importlib.util");
  const nb::object spec = util.attr("spec_from_file_location")(name, path);
  const nb::object module = util.attr("module_from_spec")(spec);
  const nb::object modules = imported("sys").attr("modules");
  modules[name] = module;
  try_finally([&] { spec.attr("loader").attr("exec_module")(module); },
              [&] { modules.attr("pop")(name, nb::none()); });
  return module;
}

/// What `body` answers; it hands the package `file` to a reader of its kind or to the user's code.
/// What fails there fails with its own error, which tells the fault, and a note that names the
/// setting and the file.
template <class Body>
nb::object reading(const StagedFile& file, Any folder, Body&& body) {
  return try_except(
      [&] { return nb::object(body()); },
      [&](Any error) -> nb::object {
        error.attr("add_note")(formatted("The package file: {} {!r} of data_file_path {!r}",
                                         file.key, file.name, folder));
        raise(error);
      });
}

/// The background sample, or none, and the user's model object. Every file is read and staged
/// before any is shipped, so a package with a missing or unfit file ships nothing.
nb::tuple get_training_data_and_model(Any spark, const JobSettings& settings, Any data_file_path) {
  const nb::object folder = package_folder(data_file_path);
  const std::optional<StagedFile> background =
      settings.background.is_none()
          ? std::nullopt
          : std::optional(staged_file(folder, settings.background, "background_samples"));
  const StagedFile module = staged_module(folder, settings.module_file);
  const StagedFile model_file = staged_file(folder, settings.model_file, "model_file");
  nb::object training_data = nb::none();
  if (background) {
    const nb::object path = ship(spark, "addFile", *background);
    training_data =
        reading(*background, folder, [&] { return imported("pandas", "read_csv")(path); });
  }
  const nb::object module_path = ship(spark, "addPyFile", module);
  const nb::object model_path = ship(spark, "addFile", model_file);
  const nb::object model_class = reading(module, folder, [&] {
    const nb::object code = fresh_module(settings.module_file, module_path);
    return nb::object(code.attr("Model"));
  });
  const nb::object model = reading(model_file, folder, [&] { return model_class(model_path); });
  return nb::make_tuple(training_data, model);
}

// ----- The worker -----------------------------------------------------------------------------

nb::dict initial_value(Any methods) {
  nb::dict value;
  value["total_records"] = 0;
  for (const Any method : methods) {
    if (!contains(value, method)) value[method] = nb::list();
  }
  return value;
}

/// The job mode explains on the executors, where the model travels by value. A Spark model is a
/// handle on the driver's JVM, which the executors cannot reach (and it is saved as a folder,
/// which no package file names): it is refused before anything is computed.
void require_no_spark_model(Any model) {
  if (!is_instance(model, imported("pyspark.ml.param", "Params"))) return;
  raise(PyExc_TypeError,
        "The SHAP job mode cannot explain Spark's {}: a Spark model holds a reference into the "
        "driver's JVM, which the executors that explain the rows do not reach. Explain a Spark "
        "tree model in process (without is_job), which collects the rows to the driver",
        kind_name(model));
}

nb::object get_compute_explanation(Any spark, Any shap_algo, Any config, Any df_columns,
                                   Any training_data, Any model, const JobSettings& settings) {
  const bool kernel = shap_algo.is(imported(kEntities, "ShapAlgorithm").attr("KERNEL"));
  if (!kernel) require_no_spark_model(model.attr("model"));
  config.attr("training_data") = training_data;
  const nb::object accumulator =
      spark.attr("sparkContext")
          .attr("accumulator")(initial_value(settings.methods),
                               this_module().attr("KelmarthAccumulator")());
  const char* explainers = kernel ? "corvane.metrics.explainability.explainers.shap.kestrine"
                                  : "corvane.metrics.explainability.explainers.shap.fennick";
  const nb::object explainer =
      imported(explainers, kernel ? "Kestrine" : "Fennick")("quellor"_a = config);
  const nb::object worker = imported("corvane.metrics.explainability.impl.cordanth", "Cordanth");
  const nb::object columns = builtin("list")(df_columns);
  if (kernel) {
    return worker("config"_a = config, "explainer"_a = explainer, "columns"_a = columns,
                  "accumulator"_a = accumulator, "data_chunk_size"_a = settings.chunk_size,
                  "scoring_fn"_a = model.attr("scoring_fn"));
  }
  return worker("config"_a = config, "explainer"_a = explainer, "columns"_a = columns,
                "accumulator"_a = accumulator, "model"_a = model.attr("model"));
}

}  // namespace

void declare_job_mode(Module& m) {
  m.loads({"hashlib", "importlib.machinery", "importlib.util", "shutil", "tempfile", "uuid",
           "corvane.metrics.explainability.impl.cordanth",
           "corvane.metrics.explainability.store.gravick"});
  declare_accumulator(m);
}

nb::dict evaluate_job_mode(Self metric, Any spark, Any config, Any shap_params, Any shap_algo,
                           Any data_frame, Kwargs kwargs) {
  const JobSettings settings = checked_settings(metric, shap_params);
  if (!is_instance(data_frame, imported("pyspark.sql", "DataFrame"))) {
    raise(PyExc_TypeError, "the SHAP job mode explains a Spark data frame, not {}",
          kind_name(data_frame));
  }
  const auto [training_data, model] =
      unpack<2>(get_training_data_and_model(spark, settings, kwargs.attr("get")("data_file_path")));
  const nb::object worker = get_compute_explanation(
      spark, shap_algo, config, data_frame.attr("columns"), training_data, model, settings);
  const nb::object rows = data_frame.attr("rdd").attr("mapPartitions")(worker.attr("compute"));
  const nb::object schema =
      imported("corvane.metrics.explainability.store.gravick", "Gravick")
          .attr("get_explanations_schema")("include_record_id"_a =
                                               truthy(config.attr("record_id_column")));
  nb::dict answer;
  answer["explanations"] = spark.attr("createDataFrame")(rows, schema);
  answer["global_explanation"] = worker.attr("accumulator");
  return under_metric_type(metric, answer);
}

}  // namespace corvane::kelmarth
