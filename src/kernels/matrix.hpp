// A read-only, row-major matrix of doubles: the form in which kernels receive tables of numbers.
#pragma once

#include <cstddef>
#include <span>

namespace corvane::kernels {

struct RowMatrix {
  std::span<const double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;

  [[nodiscard]] std::span<const double> row(std::size_t index) const {
    return values.subspan(index * cols, cols);
  }
};

/// Lets a long loop give way to an interruption; it may throw to end the loop.
using Poll = void (*)();

}  // namespace corvane::kernels
