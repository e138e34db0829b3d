// The job mode is built separately; until then the metric says so instead of running.
#include "corvane/metrics/explainability/impl/kelmarth/job_mode.hpp"

namespace corvane::kelmarth {

void declare_job_mode(Module& /*m*/) {}

nb::dict evaluate_job_mode(Self /*metric*/, Any /*spark*/, Any /*config*/, Any /*shap_params*/,
                           Any /*shap_algo*/, Any /*data_frame*/, Kwargs /*kwargs*/) {
  raise(PyExc_NotImplementedError, "SHAP job mode is not built");
}

}  // namespace corvane::kelmarth
