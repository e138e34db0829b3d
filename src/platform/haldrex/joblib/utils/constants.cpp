// The job platform's constants: job statuses, the status file and the supported location type.
#include "bind/bind.hpp"

CORVANE_MODULE(constants, m, "Constants of the job platform.") {
  using namespace corvane;
  m.attribute("JDBC", "jdbc")
      .attribute("STATUS_FILE", "status.json")
      .attribute("STARTED", "STARTED")
      .attribute("FAILED", "FAILED")
      .attribute("FINISHED", "FINISHED");
}
