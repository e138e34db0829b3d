#include "support/numeric/arrays.hpp"

#include <algorithm>

namespace corvane {

kernels::RowMatrix matrix_of(const ArrayView<double>& view) {
  return {view.values(), view.extent(0), view.extent(1)};
}

nb::object new_vector(std::span<const double> values) {
  NewArray<double> array({values.size()});
  std::copy(values.begin(), values.end(), array.values().begin());
  return array.object();
}

nb::object new_matrix(std::span<const double> values, std::size_t rows, std::size_t cols) {
  NewArray<double> array({rows, cols});
  std::copy(values.begin(), values.end(), array.values().begin());
  return array.object();
}

kernels::Regressor regressor(nb::object model) {
  return [model = std::move(model)](kernels::RowMatrix rows) {
    const nb::object answer = model(new_matrix(rows.values, rows.rows, rows.cols));
    if (answer.is_none()) raise(PyExc_TypeError, "The model answered None instead of predictions");
    const ArrayView<double> values(answer);
    const bool column = values.rank() == 2 && values.extent(1) == 1;
    if (values.rank() > 1 && !column) {
      raise(PyExc_ValueError,
            "The model must answer one prediction per row, but answered an array of shape {}",
            values.object().attr("shape"));
    }
    return std::vector<double>(values.values().begin(), values.values().end());
  };
}

}  // namespace corvane
