// A reserved place for data perturbation routines.
#include "bind/bind.hpp"

namespace corvane {
namespace {

void perturb_data(Any /*self*/) {}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(wobrane, m, "A reserved place for data perturbation routines.") {
  using namespace corvane;
  m.function("perturb_data", "Reserved: reads nothing and changes nothing.", perturb_data,
             {positional_only("self")});
}
