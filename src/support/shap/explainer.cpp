/*
 * Carries a SHAP explainer from its configuration to its response: settings are copied onto the
 * Python object, the library's values are completed to one block a class where needed, and a
 * builder turns them into the response. The Python object holds the shared state, so the
 * attributes that read_parameters sets must be there before response reads them back. The class
 * itself is declared in two steps, between which an explainer can add members of its own.
 */
#include "support/shap/explainer.hpp"

#include <utility>
#include <vector>

#include "kernels/shap/importance.hpp"
#include "support/explainers/explainer.hpp"

namespace corvane::shap {
namespace {

/// Whether a model of one output a row answers every class of the configured problem: a binary
/// one, whose first class is made from the second's, or one of no problem type, which is read as
/// binary when the model answers so.
bool one_output_problem(Any config) {
  // The test is identity with the enumeration member, so a plain text that spells the type does
  // not count as binary.
  const nb::object problem = config.attr("problem_type");
  return problem.is_none() || problem.is(imported(kConstants, "ProblemType").attr("BINARY"));
}

}  // namespace

nb::object parameter_block(Any config) {
  const nb::object type = imported(kConstants, "ExplainabilityMetricType").attr("SHAP");
  return explainers::parameter_block(config, type.attr("value"));
}

nb::object entry(Any block, const char* key) { return block.attr("get")(key); }

nb::object read_parameters(Self self) {
  const nb::object block = parameter_block(self.attr("config"));
  // A key the block lacks arrives as None. The value for aggregation_methods passes through
  // aggregation_members, which turns None into the default and raises on a bad value.
  for (const char* name : {"algorithm", "aggregation_methods", "class_names"}) {
    nb::setattr(self, name, entry(block, name));
  }
  return block;
}

/// Refuses an `aggregation_methods` that is no list of names: a text would be read a letter at a
/// time, and a number is no list at all.
[[noreturn]] void refuse_methods(Any value) {
  raise(PyExc_TypeError, "aggregation_methods must list method names, not {} {!r}",
        kind_name(value), value);
}

nb::object aggregation_members(Self /*self*/, Any value) {
  const nb::object methods = imported(kEntityConstants, "ShapAggregationMethod");
  nb::list none_configured = list_of({nb::object(methods.attr("MEAN_ABS"))});
  if (value.is_none()) return none_configured;
  const bool text = PyUnicode_Check(value.ptr()) != 0 || PyBytes_Check(value.ptr()) != 0 ||
                    PyByteArray_Check(value.ptr()) != 0;
  // An empty text counts as nothing configured, while any other text is refused even though Python
  // could iterate it.
  if (text && nb::len(value) == 0) return none_configured;
  if (text || !has_attribute(value, "__iter__")) refuse_methods(value);
  // Read as a list: an array or a series answers no truth value.
  const std::vector<nb::object> configured = elements(value);
  if (configured.empty()) return none_configured;
  nb::list valid;
  for (const Any method : methods) valid.append(method.attr("value"));
  nb::list members;
  for (const nb::object& method : configured) {
    // Tested before membership, so an entry that is no text raises a TypeError rather than the
    // ValueError for unknown names.
    if (!nb::isinstance<nb::str>(method)) refuse_methods(method);
    if (!contains(valid, method)) {
      raise(PyExc_ValueError, "The metric types {0} are invalid. Valid types are {1}", value,
            valid);
    }
    // Calling the enumeration with a value looks up its member. Duplicates are kept, so a name
    // configured twice appears twice.
    members.append(methods(method));
  }
  return members;
}

bool is_supported(Self self) {
  return explainers::supports(self, "STRUCTURED", "SHAP", explainers::Problems::any);
}

nb::object get_data_to_accumulate(Self /*self*/, Any response) {
  return response.attr("get")("global_explanation");
}

// A problem type of None is not a regression, so every_class goes on to treat it as a
// classification.
bool is_regression(Any config) {
  return config.attr("problem_type").is(imported(kConstants, "ProblemType").attr("REGRESSION"));
}

void require_single_columns(Self self, Any rows) {
  const nb::object config = self.attr("config");
  explainers::require_distinct_features(config);
  // The list call makes a copy, so the appends below leave the configuration's own features
  // unchanged.
  nb::list names = nb::borrow<nb::list>(builtin("list")(config.attr("features")));
  for (const char* setting : {"prediction_column", "probability_column", "record_id_column"}) {
    const nb::object name = config.attr(setting);
    // A column setting that is None or empty names nothing to look for in the rows.
    if (truthy(name)) names.append(name);
  }
  explainers::require_single_columns(rows, names);
}

Explained every_class(Self self, Any shap_values, Any base_values,
                      const std::function<ModelOutput()>& output_of) {
  Explained answered{nb::borrow(shap_values), nb::borrow(base_values)};
  // A list of arrays, one a class, is no ndarray and so is also passed on unchanged.
  if (is_regression(self.attr("config")) ||
      !is_instance(shap_values, imported("numpy", "ndarray"))) {
    return answered;
  }
  const ArrayView<double> outputs(shap_values);
  // Shapes (100, 5) and (100, 5, 1) both count as one output a row, while (100, 5, 2) already
  // holds an output for each of two classes.
  const bool one_output = outputs.rank() == 2 || (outputs.rank() == 3 && outputs.extent(2) == 1);
  if (!one_output) return answered;
  // Flattening lets a scalar 0.3, [0.3] and [[0.3]] all count as one base value.
  const ArrayView<double> base(imported("numpy", "ravel")(base_values));
  if (base.size() != 1) {
    raise(PyExc_ValueError, "SHAP values of one output need one base value, not {}", base.size());
  }
  const ModelOutput output = output_of();
  if (!one_output_problem(self.attr("config"))) {
    const nb::object problem = self.attr("config").attr("problem_type");
    raise(PyExc_ValueError,
          "The model answers one output a row, {}, for the problem type {!r}, whose classes each "
          "need an output: only a binary problem's first class is made from the second's. Explain "
          "a model that answers one output a class, or explain it as a regression",
          output.name, attribute_or(problem, "value", problem));
  }
  if (output.kind == kernels::OneOutput::other) {
    raise(PyExc_ValueError,
          "The model answers one output a row, {}, which gives the first class no output of its "
          "own: explain a model that answers one output a class, or explain it as a regression",
          output.name);
  }
  // The class is the first axis, so 100 rows of 5 features need (2, 100, 5). A trailing extent of
  // 1 is dropped without changing the number of values a class.
  NewArray<double> classes({2, outputs.extent(0), outputs.extent(1)});
  kernels::mirrored(outputs.values(), classes.values());
  const double second = base.values()[0];
  // A row's values and its base must still add up to the class's output. In the labels' scale, a
  // second base of 0.3 with values summing to 0.4 gives 0.7; the first class then has base 0.7 and
  // sum -0.4, which gives 0.3, or 1 - 0.7. Under log-odds the first base is -0.3 and the output
  // -0.7.
  const double first = output.kind == kernels::OneOutput::log_odds ? -second : 1.0 - second;
  return {builtin("list")(classes.object()), list_of({first, second})};
}

nb::object response(Self self, Any rows, const Explained& explained) {
  const nb::object builder = imported(kBuilder, "Ombrith")(
      "data_rows"_a = rows, "shap_values"_a = explained.values,
      "base_values"_a = explained.base_values, "config"_a = self.attr("config"),
      "algorithm"_a = self.attr("algorithm"),
      "aggregation_methods"_a = self.attr("aggregation_methods"),
      "class_names"_a = self.attr("class_names"));
  return builder.attr("get_response")();
}

void load_dependencies(Module& m) {
  m.loads({"shap", "pandas", "numpy", "logging", kConstants, kEntityConstants, kBase,
           "corvane.metrics.explainability.entity.quellor", kBuilder});
  // Loggers are shared across the process, so this level also applies to other code there that
  // uses the library.
  imported("logging", "getLogger")("shap").attr("setLevel")(imported("logging", "WARNING"));
}

Class define_explainer(Module& m, const char* name, const char* doc, const char* initialize_doc,
                       Body initialize) {
  Class explainer = m.define_class(name, doc, {explainers::base_class()});
  explainer
      .method("is_supported", "Structured input with SHAP among the metric types.", is_supported)
      .method("initialize", initialize_doc, std::move(initialize));
  return explainer;
}

// The members are added in place to the class that define_explainer returned, so a registering
// decorator must be applied only after this call.
void finish_explainer(Class& explainer, const char* explain_doc, Body explain_data,
                      Parameters parameters) {
  explainer
      .setting("aggregation_methods",
               "The `ShapAggregationMethod` members of the global explanation.",
               aggregation_members)
      .method("explain_data", explain_doc, std::move(explain_data), std::move(parameters))
      .method("get_data_to_accumulate", "The response's global explanation.",
              get_data_to_accumulate, {"response"});
}

}  // namespace corvane::shap
