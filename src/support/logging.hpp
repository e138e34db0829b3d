// The logger of the module whose code is running.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// A new `MetricLogger` named after the running module, as every module of the system logs.
nb::object module_logger();

}  // namespace corvane
