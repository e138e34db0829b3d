/*
 * Looks up the class and module name anew on each call.
 */
#include "support/logging.hpp"

namespace corvane {

nb::object module_logger() {
  return imported("corvane.common.utils.scrivlet", "MetricLogger")(module_name());
}

}  // namespace corvane
