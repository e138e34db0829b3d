// What the files of the tabular contrastive explainer share.
#pragma once

#include "bind/bind.hpp"

namespace corvane::tandrel {

inline constexpr const char* kModule =
    "corvane.metrics.explainability.explainers.contrastive.tandrel";
inline constexpr const char* kEntities = "corvane.metrics.explainability.entity.drammock";

/// The training statistics prepared for the engines, or the `ValueError` of incomplete ones.
nb::dict validate_and_get_stats(Self self);

/// The input reduced to its configured columns, numeric gaps filled with the base values, and
/// every category that it holds made known to the statistics.
nb::object prepare_data(Self self, Any data);
/// The row's meta values as a one-row frame, or none when no meta fields are configured.
nb::object get_meta_values(Self self, Any data_row);

/// The feature names that a row allows to change, or none when it names none (absent, missing,
/// or empty).
nb::object requested_features(Any data_row);

/// A value is given when it is neither none nor an empty sequence.
bool given(Any value);

/// Python's own values of an array or a series (its `tolist()`); any other value as it is.
nb::object plain_values(Any values);

/// The row's entry: its dumped explanation, or its dumped error entry.
nb::object explain_row(Self self, Any data_row);

void declare_transaction(Module& m);
void declare_quarn_model(Module& m);

}  // namespace corvane::tandrel
