// What every explainer shares: the base explainer's set-up, the test of whether a configuration
// is one it explains, the check of the columns it needs, the loop over the rows, and the error
// entry of a row whose explanation failed.
#pragma once

#include "bind/bind.hpp"

namespace corvane::explainers {

/// The base class of every explainer, `Vardelle`.
nb::object base_class();

/// `Vardelle.__init__(self, quellor)`: the base explainer keeps the configuration.
void init_base(Self self, Any quellor);

/// The same, followed by `self.initialize()`, for the explainers that are ready once constructed.
void init_and_initialize(Self self, Any quellor);

/// The configuration's parameter block `key`; an empty mapping when it is missing or empty.
nb::object parameter_block(Any config, Any key);

/// The problem types that an explainer takes.
enum class Problems { any, regression, classification };

/// Whether the configuration's input is the `InputDataType` named `input_type`, its problem type
/// one of `problems`, and its metric types hold the `ExplainabilityMetricType` named `metric`.
bool supports(Self self, const char* input_type, const char* metric, Problems problems);

/// Refuses a configuration without a label column, a prediction column or feature columns, with
/// an `AttributeError` that lists each missing one, and feature columns that name one twice.
void require_columns(Any config);

/// Refuses feature columns that name one column twice, with a `ValueError` that names it: each
/// name stands for one value of a row.
void require_distinct_features(Any config);

/// Refuses meta fields that name one column twice, with a `ValueError` that names it: the meta
/// values handed to the caller's model hold one column a field.
void require_distinct_meta_fields(Any config);

/// The caller's rows, which must be a pandas data frame: a Spark one is collected by the caller.
void require_frame(Any data);

/// Refuses a frame that holds one of `names` as the name of several columns, with a `ValueError`
/// that names it and the frame (`what`): reading that name would answer a frame where every
/// explainer expects a column.
void require_single_columns(Any frame, Any names, const char* what = "data");

/// Reduces the caller's data to the frame of rows to explain.
using Preparer = nb::object (*)(Self self, Any data);
/// The entry of one row, given as a mapping of column to value.
using RowExplainer = nb::object (*)(Self self, Any data_row);

/// Keeps the caller's scoring function, prepares the data and answers one entry for each row of
/// it, in row order; meta fields that name a column twice and a prepared frame with two columns
/// of one name are refused. Arrow's views of texts and bytes are prepared as its large ones. Ctrl-C
/// ends the loop between two rows as well as within one.
nb::list explain_rows(Self self, Any data, Any scoring_fn, Preparer prepare,
                      RowExplainer explain_row);

/// The `Error` entity of a row whose explanation failed with `error`, for the metric type named
/// `metric`: its message is `lead` followed by the error's text.
nb::object row_error(Any error, const char* lead, const char* metric);

}  // namespace corvane::explainers
