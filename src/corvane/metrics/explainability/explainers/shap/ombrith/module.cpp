// The SHAP response builder: one local explanation a row, the global importances of the batch by
// each configured method, and the rows' record ids.
//
// Whatever layout the explainer answered, the builder keeps the SHAP values of a classification
// class first (class, row, feature) and those of a regression as (row, feature); every list of the
// response follows the configured feature order. Cells are read column by column and handed out
// as plain values, so that the response holds the rows' own numbers and goes into JSON as it is.
#include <optional>
#include <type_traits>

#include "bind/bind.hpp"
#include "corvane/metrics/explainability/explainers/shap/ombrith/cells.hpp"
#include "corvane/metrics/explainability/explainers/shap/ombrith/stored.hpp"
#include "kernels/shap/importance.hpp"

namespace corvane::ombrith {
namespace {

constexpr const char* kConstants = "corvane.common.utils.constants";
constexpr const char* kEntityConstants = "corvane.metrics.explainability.entity.constants";

bool is_regression(Any config) {
  return config.attr("problem_type").is(imported(kConstants, "ProblemType").attr("REGRESSION"));
}

nb::object float_array(Any values) {
  return imported("numpy", "array")(values, "dtype"_a = "float64");
}

std::size_t length(Any value) { return nb::len(value); }

/// The SHAP values of a classification, class first, and the base values that go with them.
struct ClassFirst {
  nb::object values;
  nb::object base_values;
};

nb::list numbers(const double* first, std::size_t count) {
  nb::list result = nb::borrow<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(count))));
  for (std::size_t position = 0; position < count; ++position) {
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(position),
                    checked(PyFloat_FromDouble(first[position])).release().ptr());
  }
  return result;
}

/// Three axes are read as the library answers them, rows × features × outputs, unless they fit the
/// batch's rows and features only as classes × rows × features, the builder's own layout. Only an
/// array with as many classes as rows and features fits both; it is read as the library's.
bool is_class_first(const ArrayView<double>& values, std::size_t rows, std::size_t features) {
  const bool outputs_last = values.extent(0) == rows && values.extent(1) == features;
  return !outputs_last && values.extent(1) == rows && values.extent(2) == features;
}

ClassFirst class_first(Any shap_values, Any base_values, std::size_t rows, std::size_t features) {
  // A list holds one block of rows × features for each output already.
  if (PyList_Check(shap_values.ptr()) || PyTuple_Check(shap_values.ptr())) {
    const nb::object values = float_array(shap_values);
    const ArrayView<double> blocks(values, 3, "the SHAP values of a classification");
    return {values, nb::borrow(base_values)};
  }
  const ArrayView<double> values(shap_values);
  // Rows × features hold one output, and only the model knows what that output is, so not what
  // the first class's would be: the explainers make the classes of such a model themselves.
  if (values.rank() == 2) {
    raise(PyExc_ValueError,
          "the SHAP values of a classification need an axis of classes, and values of shape {} "
          "have rows and features only",
          shap_values.attr("shape"));
  }
  if (values.rank() != 3) {
    raise(PyExc_ValueError, "the SHAP values of a classification need 2 or 3 axes, not {}",
          values.rank());
  }
  if (is_class_first(values, rows, features)) {
    return {float_array(shap_values), nb::borrow(base_values)};
  }
  const kernels::Blocks extents{
      .classes = values.extent(2), .rows = values.extent(0), .features = values.extent(1)};
  NewArray<double> target({extents.classes, extents.rows, extents.features});
  kernels::outputs_first(values.values(), extents, target.values());
  return {target.object(), nb::borrow(base_values)};
}

nb::object regression_values(Any shap_values) {
  nb::object values = float_array(shap_values);
  const ArrayView<double> view(values);
  // A model function that answers a column of predictions gives a third axis of one output.
  if (view.rank() == 3 && view.extent(2) == 1) {
    values = values.attr("reshape")(view.extent(0), view.extent(1));
  }
  const ArrayView<double> rows(values, 2, "the SHAP values of a regression");
  return values;
}

void init(Self self, Any data_rows, Any shap_values, Any base_values, Any config, Any algorithm,
          Any aggregation_methods, Any class_names) {
  self.attr("data_rows") = data_rows;
  nb::object base = nb::borrow(base_values);
  if (is_regression(config)) {
    self.attr("shap_values") = regression_values(shap_values);
  } else {
    ClassFirst values =
        class_first(shap_values, base_values, length(data_rows), length(config.attr("features")));
    self.attr("shap_values") = values.values;
    base = values.base_values;
  }
  self.attr("base_values") = base;
  self.attr("config") = config;
  self.attr("algorithm") = algorithm;
  self.attr("aggregation_methods") = aggregation_methods;
  self.attr("class_names") = class_names;
}

/// What one response reads of the instance, read once.
struct Batch {
  nb::object rows;
  nb::object config;
  nb::object features;
  bool regression;
  std::size_t count;
  ArrayView<double> values;
  kernels::Blocks extents;
};

kernels::Blocks extents_of(const ArrayView<double>& values, bool regression) {
  if (regression) return {.classes = 1, .rows = values.extent(0), .features = values.extent(1)};
  return {.classes = values.extent(0), .rows = values.extent(1), .features = values.extent(2)};
}

Batch batch_of(Self self) {
  const nb::object config = self.attr("config");
  const bool regression = is_regression(config);
  ArrayView<double> values(self.attr("shap_values"), regression ? 2 : 3, "the SHAP values");
  const kernels::Blocks extents = extents_of(values, regression);
  const nb::object rows = self.attr("data_rows");
  return {.rows = rows,
          .config = config,
          .features = config.attr("features"),
          .regression = regression,
          .count = length(rows),
          .values = std::move(values),
          .extents = extents};
}

nb::list copied(Any list) { return nb::borrow<nb::list>(checked(PySequence_List(list.ptr()))); }

/// A column of the rows, with a cell for each row: the rows may be a mapping of columns, and its
/// length the number of its keys.
nb::list column_of(const Batch& batch, Any name) {
  nb::list column = plain_column(batch.rows, name);
  if (length(column) < batch.count) {
    raise(PyExc_IndexError, "the column {!r} has {} values for {} rows", name, length(column),
          batch.count);
  }
  return column;
}

/// The configured column `setting` of the rows, when it is named and the rows have it.
std::optional<nb::list> optional_column(const Batch& batch, const char* setting) {
  const nb::object name = batch.config.attr(setting);
  if (!truthy(name) || !contains(batch.rows, name)) return std::nullopt;
  return column_of(batch, name);
}

/// The base values of one entry: one number for a regression, else one a class.
nb::object entry_base_values(Self self, bool regression) {
  const nb::object base = self.attr("base_values");
  if (!regression) return plain(imported("numpy", "ravel")(base));
  const ArrayView<double> numbers(imported("numpy", "ravel")(base));
  return numbers.size() == 1 ? nb::float_(numbers.values()[0]) : plain(base);
}

nb::list row_shap_values(const Batch& batch, std::size_t row) {
  const kernels::Blocks& extents = batch.extents;
  const double* first = batch.values.values().data() + row * extents.features;
  if (batch.regression) return numbers(first, extents.features);
  nb::list classes;
  for (std::size_t block = 0; block < extents.classes; ++block) {
    classes.append(numbers(first + block * extents.rows * extents.features, extents.features));
  }
  return classes;
}

nb::list row_values(const std::vector<nb::list>& columns, std::size_t row) {
  nb::list result =
      nb::borrow<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(columns.size()))));
  for (std::size_t column = 0; column < columns.size(); ++column) {
    PyObject* cell = PyList_GET_ITEM(columns[column].ptr(), static_cast<Py_ssize_t>(row));
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(column), Py_NewRef(cell));
  }
  return result;
}

/// The keys of a local explanation, made once a response rather than once a row.
struct EntryKeys {
  nb::str explanation_type{"explanation_type"};
  nb::str algorithm{"algorithm"};
  nb::str feature_names{"feature_names"};
  nb::str feature_values{"feature_values"};
  nb::str base_values{"base_values"};
  nb::str prediction{"prediction"};
  nb::str probability{"probability"};
  nb::str shap_values{"shap_values"};
};

void put(const nb::dict& entry, const nb::str& key, const nb::handle& value) {
  if (PyDict_SetItem(entry.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

nb::tuple get_local_explanations(Self self) {
  const Batch batch = batch_of(self);
  if (batch.extents.rows < batch.count) {
    raise(PyExc_IndexError, "there are SHAP values for {} rows, not for {}", batch.extents.rows,
          batch.count);
  }
  std::vector<nb::list> columns;
  for (const Any name : batch.features) columns.push_back(column_of(batch, name));
  const std::optional<nb::list> predictions = optional_column(batch, "prediction_column");
  const std::optional<nb::list> probabilities = optional_column(batch, "probability_column");
  const std::optional<nb::list> ids = optional_column(batch, "record_id_column");
  const nb::object type =
      imported(kConstants, "ExplainabilityMetricType").attr("SHAP").attr("value");
  const nb::object algorithm = self.attr("algorithm");
  const nb::object base = entry_base_values(self, batch.regression);
  const EntryKeys keys;

  nb::list record_ids;
  nb::list explanations;
  for (std::size_t row = 0; row < batch.count; ++row) {
    if (row % 4096 == 0) check_signals();
    const auto at = static_cast<Py_ssize_t>(row);
    const nb::dict entry;
    put(entry, keys.explanation_type, type);
    put(entry, keys.algorithm, algorithm);
    put(entry, keys.feature_names, copied(batch.features));
    put(entry, keys.feature_values, row_values(columns, row));
    put(entry, keys.base_values, batch.regression ? base : copied(base));
    if (predictions) put(entry, keys.prediction, PyList_GET_ITEM(predictions->ptr(), at));
    if (probabilities) put(entry, keys.probability, PyList_GET_ITEM(probabilities->ptr(), at));
    put(entry, keys.shap_values, row_shap_values(batch, row));
    explanations.append(entry);
    if (ids) record_ids.append(nb::handle(PyList_GET_ITEM(ids->ptr(), at)));
  }
  return nb::make_tuple(record_ids, explanations);
}

kernels::Aggregation aggregation_of(Any method) {
  const nb::object methods = imported(kEntityConstants, "ShapAggregationMethod");
  if (method.is(methods.attr("MEAN_ABS"))) return kernels::Aggregation::mean_abs;
  if (method.is(methods.attr("MAX_ABS"))) return kernels::Aggregation::max_abs;
  if (method.is(methods.attr("MEAN_SQ"))) return kernels::Aggregation::mean_sq;
  raise(PyExc_ValueError, "{!r} is not a member of ShapAggregationMethod", method);
}

nb::list importances(const Batch& batch, kernels::Aggregation method) {
  const std::vector<double> result =
      kernels::aggregate(batch.values.values(), batch.extents, method);
  const std::size_t features = batch.extents.features;
  if (batch.regression || result.empty()) return numbers(result.data(), result.size());
  nb::list classes;
  for (std::size_t block = 0; block < batch.extents.classes; ++block) {
    classes.append(numbers(result.data() + block * features, features));
  }
  return classes;
}

nb::dict get_global_explanation(Self self) {
  const Batch batch = batch_of(self);
  nb::dict result;
  result["feature_names"] = copied(batch.features);
  result["class_names"] = self.attr("class_names");
  result["total_records"] = batch.count;
  for (const Any method : self.attr("aggregation_methods")) {
    result[method.attr("value")] = importances(batch, aggregation_of(method));
  }
  return result;
}

/// Runs `body` with Python's cyclic collector paused. A response holds a few containers for every
/// row and none of them can form a cycle, yet each batch of new containers would set off a pass
/// over the whole heap: for large batches that costs more than building the response.
template <class Body>
std::invoke_result_t<Body> without_collections(Body&& body) {
  const nb::object gc = imported("gc");
  if (!truthy(gc.attr("isenabled")())) return body();
  gc.attr("disable")();
  return try_finally(std::forward<Body>(body), [&] { gc.attr("enable")(); });
}

nb::dict get_response(Self self) {
  const auto [record_ids, explanations] =
      unpack<2>(without_collections([&] { return get_local_explanations(self); }));
  nb::dict response;
  response["explanations"] = explanations;
  response["global_explanation"] = get_global_explanation(self);
  if (length(record_ids) > 0) response["record_ids"] = record_ids;
  return response;
}

}  // namespace
}  // namespace corvane::ombrith

CORVANE_MODULE(ombrith, m, "The SHAP response builder.") {
  using namespace corvane;
  m.loads({"numpy", "pandas", "shap", "corvane.common.utils.constants",
           "corvane.metrics.explainability.entity.constants"});
  m.attribute("CLASS_FIRST_AXES", nb::make_tuple(1, 0, 2));
  m.define_class("Ombrith", "Builds the SHAP response of one explained batch of rows.")
      .method("__init__", "Keeps the batch; SHAP values of a classification are kept class first.",
              ombrith::init,
              {"data_rows", "shap_values", "base_values", "config", "algorithm",
               "aggregation_methods", "class_names"})
      .method("get_response", "The local explanations, the global importances and the record ids.",
              ombrith::get_response)
      .class_method("get_ombrith",
                    "Turns a stored SHAP response into explanation objects of the SHAP library.",
                    ombrith::get_ombrith, {"metrics_result"});
}
