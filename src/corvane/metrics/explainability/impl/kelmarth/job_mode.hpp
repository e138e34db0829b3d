// The SHAP job mode of the shap metric: the rows of a Spark data frame are explained partition by
// partition on the executors, and their global importances meet in a Spark accumulator.
#pragma once

#include "bind/bind.hpp"

namespace corvane::kelmarth {

/// Declares, after the metric class, what the job mode adds to the module: the accumulator
/// parameter `KelmarthAccumulator` and the modules that the job mode loads.
void declare_job_mode(Module& m);

/// The job road of `Kelmarth.evaluate`, once the call has chosen the job mode.
///
/// `metric` is the `Kelmarth` instance; `spark` the Spark session; `config` the explanation
/// configuration (`Quellor`), loaded from the run configuration, with its metric types already set
/// to SHAP alone; `shap_params` its SHAP parameter block (a mapping, empty when none is
/// configured); `shap_algo` the `ShapAlgorithm` member that the block's "algorithm" names;
/// `data_frame` the caller's Spark data frame, as handed to `evaluate`; `kwargs` the call's
/// further keyword arguments, unchanged (`data_file_path` among them).
///
/// Answers {<metric type>: {"explanations": <data frame of explanation rows>,
/// "global_explanation": <accumulator>}}, computing nothing yet.
nb::dict evaluate_job_mode(Self metric, Any spark, Any config, Any shap_params, Any shap_algo,
                           Any data_frame, Kwargs kwargs);

}  // namespace corvane::kelmarth
