// Imputation of missing cells from a linear latent model, for the anomaly explainer.
#include "bind/bind.hpp"
#include "kernels/anomaly/imputation.hpp"
#include "support/numeric/arrays.hpp"

namespace corvane {
namespace {

// Checks the ranks of the data and w, hands both and mu to the imputation kernel as views, and
// returns its two results as new matrices.
nb::tuple impute_transfer(Any data, Any w, Any mu) {
  const ArrayView<double> values(data, 2, "the data");
  const ArrayView<double> loadings(w);
  if (loadings.rank() != 1 && loadings.rank() != 2) {
    raise(PyExc_ValueError, "w must be a matrix with one row for each row of the data");
  }
  // A one-dimensional w counts as a single column: five values read as 5 by 1, while a 5 by 2 w
  // has latent size 2.
  const std::size_t latent = loadings.rank() == 2 ? loadings.extent(1) : 1;
  const ArrayView<double> mean(mu);
  const kernels::Imputation result = kernels::impute_transfer(
      matrix_of(values), {loadings.values(), loadings.extent(0), latent}, mean.values());
  // Data of 5 by 8 with latent size 2 answers 5 by 8 and 2 by 8.
  return nb::make_tuple(new_matrix(result.filled, values.extent(0), values.extent(1)),
                        new_matrix(result.latent, latent, values.extent(1)));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(lustrane, m, "Least-squares imputation from a linear latent model.") {
  using namespace corvane;
  m.function("impute_transfer",
             "Fills the missing cells of each column x from the least-squares z of x ≈ w·z + mu "
             "over its observed cells; answers (filled data, z of every column).",
             impute_transfer, {"X", "w", "mu"});
}
