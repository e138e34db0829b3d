// Whether an image shows any contrast: whether two of its numbers differ, NaN passed over, so an
// image of one value throughout, or of NaN alone, shows none. The numbers come block by block,
// so that an image can be checked without holding a converted copy of the whole of it; the test
// is settled by the first number that differs from the first one seen.
#pragma once

#include <optional>
#include <span>

namespace corvane::kernels {

class ContrastTest {
 public:
  void add(std::span<const double> values);
  [[nodiscard]] bool found() const { return found_; }

 private:
  std::optional<double> first_;
  bool found_ = false;
};

}  // namespace corvane::kernels
