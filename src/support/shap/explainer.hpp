// What the kernel and the tree SHAP explainers share: their parameter block, the aggregation
// methods setting, the support test and the part of a response that is accumulated.
#pragma once

#include <functional>
#include <string>

#include "bind/bind.hpp"
#include "kernels/shap/one_output.hpp"

namespace corvane::shap {

inline constexpr const char* kConstants = "corvane.common.utils.constants";
inline constexpr const char* kEntityConstants = "corvane.metrics.explainability.entity.constants";
inline constexpr const char* kBuilder = "corvane.metrics.explainability.explainers.shap.ombrith";
inline constexpr const char* kBase = "corvane.metrics.explainability.explainers.vardelle";

/// The "shap" block of the configuration's parameters; an empty mapping when it has none.
nb::object parameter_block(Any config);

/// `block.get(key)`.
nb::object entry(Any block, const char* key);

/// Keeps what every SHAP explainer reads of its parameter block (the algorithm, the aggregation
/// methods and the class names), and answers the block for the explainer's own entries.
nb::object read_parameters(Self self);

/// The rule of the `aggregation_methods` setting: members of `ShapAggregationMethod` for the
/// configured values, in their order; nothing configured means the mean of absolute values.
nb::object aggregation_members(Self self, Any value);

/// Structured input, and SHAP among the configured metric types.
bool is_supported(Self self);

/// The response's global explanation, itself: the part that the job mode adds up.
nb::object get_data_to_accumulate(Self self, Any response);

/// The configuration's problem type is the regression member.
bool is_regression(Any config);

/// Refuses feature columns that name one column twice, and rows that hold a column the explainers
/// read (a feature, the prediction, the probability or the record id) twice under its name, with a
/// `ValueError` that names it: a response holds one value, and one feature name, a column.
void require_single_columns(Self self, Any rows);

/// The SHAP values and base values of a response: for a classification, one class an output.
struct Explained {
  nb::object values;
  nb::object base_values;
};

/// What the one output of a binary model is: its kind and, for the refusal of an output that gives
/// the first class none or of a problem that is not binary, the words that name it.
struct ModelOutput {
  kernels::OneOutput kind = kernels::OneOutput::other;
  std::string name;
};

/// What the library answered, with every class of a classification. A binary model may have one
/// output a row (values of rows × features, or × 1 output), that of the second class; the first
/// class is then made from it as `output_of` tells (see kernels/shap/one_output.hpp): its base is
/// −b and its values −v under log-odds, 1 − b and −v in the labels' scale, and any other output is
/// refused with a `ValueError` that names it. The rule is a binary problem's (or one of no problem
/// type): under any other problem type one output a row cannot give every class its own, and it is
/// refused with the `ValueError` that names it. `output_of` is asked only for such a model. Such
/// classes come as a list of blocks, which the builder reads class first; every other answer is
/// passed on as it is.
Explained every_class(Self self, Any shap_values, Any base_values,
                      const std::function<ModelOutput()>& output_of);

/// The response that the builder makes of what the SHAP library answered for `rows`.
nb::object response(Self self, Any rows, const Explained& explained);

/// Loads what every SHAP explainer module loads, and quiets the library's logger.
void load_dependencies(Module& m);

/// Opens the declaration of a SHAP explainer class: its base, its support test and `initialize`.
Class define_explainer(Module& m, const char* name, const char* doc, const char* initialize_doc,
                       Body initialize);

/// Closes it: the aggregation methods setting, `explain_data` (the rows, and the model or the
/// scoring function) and the part of a response that the job mode adds up.
void finish_explainer(Class& explainer, const char* explain_doc, Body explain_data,
                      Parameters parameters);

}  // namespace corvane::shap
