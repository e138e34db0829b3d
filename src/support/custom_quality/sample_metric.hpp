// The two sample metrics of the custom quality group are one template: a registered metric that
// answers a fixed number without reading the data.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

struct SampleMetric {
  const char* class_name;
  const char* type;
  const char* logged_line;
  double value;
};

/// Declares the sample metric's class in the module `m` and registers it as a `Metric`.
void declare_sample_metric(Module& m, const SampleMetric& sample);

}  // namespace corvane
