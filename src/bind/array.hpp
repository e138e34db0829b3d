// NumPy arrays as typed memory. Element type, layout and rank are settled once, here, so that the
// code behind the boundary can index a plain span.
#pragma once

#include <span>

#include "bind/object.hpp"

namespace corvane {

namespace detail {

template <class T>
inline constexpr const char* dtype_name = nullptr;
template <>
inline constexpr const char* dtype_name<double> = "float64";
template <>
inline constexpr const char* dtype_name<float> = "float32";
template <>
inline constexpr const char* dtype_name<std::int64_t> = "int64";
template <>
inline constexpr const char* dtype_name<std::uint64_t> = "uint64";
template <>
inline constexpr const char* dtype_name<std::int32_t> = "int32";
template <>
inline constexpr const char* dtype_name<std::uint8_t> = "uint8";
template <>
inline constexpr const char* dtype_name<bool> = "bool";
/// Elements of an object array are owned references; a new one starts with every element none.
template <>
inline constexpr const char* dtype_name<PyObject*> = "object";

/// What all element types have in common: a C-contiguous, aligned array and its extents.
class UntypedArray {
 public:
  [[nodiscard]] std::size_t rank() const { return shape_.size(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t extent(std::size_t axis) const { return shape_.at(axis); }
  [[nodiscard]] const std::vector<std::size_t>& shape() const { return shape_; }
  [[nodiscard]] const nb::object& object() const { return array_; }

 protected:
  UntypedArray(Any value, const char* dtype);
  UntypedArray(const std::vector<std::size_t>& shape, const char* dtype);

  void require_rank(std::size_t rank, const char* what) const;
  [[nodiscard]] void* data() const { return data_; }

 private:
  void adopt(nb::object array);

  nb::object array_;
  /// Holds the array's buffer, so that the memory stays where it is.
  nb::object view_;
  void* data_ = nullptr;
  std::size_t size_ = 1;
  std::vector<std::size_t> shape_;
};

}  // namespace detail

/// Any array-like value, read as `T`. It is converted only where it has to be, so this may be the
/// caller's own memory, and it is read-only.
template <class T>
class ArrayView : public detail::UntypedArray {
 public:
  explicit ArrayView(Any value) : UntypedArray(value, detail::dtype_name<T>) {}

  /// Another rank is a `ValueError` that names the value as `what`.
  ArrayView(Any value, std::size_t rank, const char* what) : ArrayView(value) {
    require_rank(rank, what);
  }

  [[nodiscard]] std::span<const T> values() const { return {static_cast<T*>(data()), size()}; }
};

/// A new array, to be filled and then handed to Python through `object()`.
template <class T>
class NewArray : public detail::UntypedArray {
 public:
  /// Its elements start uninitialised.
  explicit NewArray(const std::vector<std::size_t>& shape)
      : UntypedArray(shape, detail::dtype_name<T>) {}

  [[nodiscard]] std::span<T> values() const { return {static_cast<T*>(data()), size()}; }
};

}  // namespace corvane
