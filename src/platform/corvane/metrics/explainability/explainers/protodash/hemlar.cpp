// Prototype selection for the prototype explainer: weighted candidates that resemble given rows.
#include "bind/bind.hpp"
#include "kernels/prototypes/selection.hpp"
#include "support/numeric/arrays.hpp"
#include "support/numeric/counts.hpp"

namespace corvane {
namespace {

/// `m` bounds the prototypes chosen, never more than there are candidates: one beyond a machine
/// word allows them all.
nb::tuple heuristic_set_selection(Any rows, Any candidates, Any m) {
  const std::size_t most = count_at_least(m, "m", 0);
  const ArrayView<double> explained(rows, 2, "X");
  const ArrayView<double> pool(candidates, 2, "Y");
  const kernels::Selection selection =
      kernels::select_prototypes(matrix_of(explained), matrix_of(pool), most, check_signals);
  NewArray<std::int64_t> positions({selection.positions.size()});
  std::copy(selection.positions.begin(), selection.positions.end(), positions.values().begin());
  return nb::make_tuple(new_vector(selection.weights), positions.object(),
                        new_vector(selection.objectives));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(hemlar, m, "Greedy prototype selection with non-negative weights.") {
  using namespace corvane;
  m.function("HeuristicSetSelection",
             "Chooses at most `m` rows of `Y` that resemble the rows `X`; answers their weights "
             "(summing to 1), their positions in `Y` and the objective after each step.",
             heuristic_set_selection, {"X", "Y", "m"});
}
