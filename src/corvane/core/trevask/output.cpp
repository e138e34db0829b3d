#include "corvane/core/trevask/output.hpp"

#include <vector>

#include "support/jobs/job.hpp"

namespace corvane::trevask {
namespace {

bool is_plain(Any value) {
  return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
         PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

/// The kinds that JSON writes as an object's key, as text.
bool is_key(Any key) {
  return key.is_none() || PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()) ||
         PyUnicode_Check(key.ptr());
}

/// A NumPy scalar as the Python value it holds, an array as nested lists of them; any other value
/// as it is.
nb::object without_numpy(Any value) {
  const nb::object numpy = imported("numpy");
  if (is_instance(value, numpy.attr("generic"))) return value.attr("item")();
  if (is_instance(value, numpy.attr("ndarray"))) return value.attr("tolist")();
  return nb::borrow(value);
}

bool encodes(Any value) {
  return try_except(
      [&] {
        imported("json", "dumps")(value);
        return true;
      },
      [](Any /*error*/) { return false; });
}

/// Walks the result, building the value that the output holds.
class Writer {
 public:
  explicit Writer(Unwritable unwritable) : unwritable_(unwritable) {}

  /// `value` as the output can hold it, or an invalid object when it is left out. A mapping
  /// keeps the entries that can be held and is itself left out when none is left; a list is kept
  /// whole or not at all.
  nb::object writable(Any value, Any path) {
    const RecursionGuard guard;
    nb::object held = without_numpy(value);
    if (is_plain(held)) return held;
    if (nb::isinstance<nb::dict>(held)) return mapping(held, path);
    if (nb::isinstance<nb::list>(held) || nb::isinstance<nb::tuple>(held)) return list(held, path);
    if (!is_instance(held, imported("numpy", "generic")) && encodes(held)) return held;
    return cannot_hold(path, formatted("{} holds a value of type {}", path, kind_name(value)));
  }

  [[nodiscard]] const std::vector<nb::object>& left_out() const { return left_out_; }

 private:
  nb::object mapping(Any value, Any path) {
    nb::dict kept;
    for (const auto& [key, entry] : items(value)) {
      const nb::object entry_path = formatted("{}.{}", path, key);
      const nb::object written_key = without_numpy(key);
      if (!is_key(written_key)) {
        cannot_hold(entry_path,
                    formatted("{} has a key of type {}, {!r}", path, kind_name(key), key));
        continue;
      }
      const nb::object held = writable(entry, entry_path);
      if (held.is_valid()) kept[written_key] = held;
    }
    // Spark's JSON writer refuses an empty mapping, which says nothing anyway.
    return kept.empty() ? nb::object() : nb::object(kept);
  }

  nb::object list(Any value, Any path) {
    nb::list kept;
    const std::size_t before = left_out_.size();
    const nb::object element_path = formatted("{}[]", path);
    for (const Any element : value) {
      const nb::object held = writable(element, element_path);
      if (!held.is_valid()) {
        // An element left out takes the list with it, and the list's path says what went. In a
        // run that succeeded, that element can only be an empty mapping.
        left_out_.resize(before);
        left_out_.push_back(nb::borrow(path));
        return {};
      }
      kept.append(held);
    }
    return kept;
  }

  /// Refuses the entry at `path` for `reason`, or leaves it out.
  nb::object cannot_hold(Any path, Any reason) {
    if (unwritable_ == Unwritable::refuse) {
      raise(PyExc_ValueError,
            "The evaluation result cannot be written as JSON: {}, which JSON cannot hold", reason);
    }
    left_out_.push_back(nb::borrow(path));
    return {};
  }

  Unwritable unwritable_;
  std::vector<nb::object> left_out_;
};

}  // namespace

nb::object json_text(Self job, Any metrics_result, Unwritable unwritable) {
  Writer writer(unwritable);
  const nb::object kept = writer.writable(metrics_result, nb::str("result"));
  for (const nb::object& path : writer.left_out()) {
    jobs::log(job, formatted("Left out of the output, as JSON cannot hold it: {}", path));
  }
  return imported("json", "dumps")(kept.is_valid() ? kept : nb::none());
}

/// Spark's JSON writer refuses a frame without columns, which is what the text "null" of a run
/// without a result reads as: such a run writes an output of no rows.
void save_metric_data(Self job, Any json_data, Any path) {
  const nb::object texts = job.attr("sc").attr("parallelize")(list_of({json_data}));
  nb::object frame = job.attr("spark").attr("read").attr("json")(texts, "multiLine"_a = true);
  if (nb::len(nb::object(frame.attr("columns"))) == 0) {
    frame = job.attr("spark").attr("createDataFrame")(nb::list(), "metrics_result string");
  }
  frame.attr("coalesce")(1).attr("write").attr("json")(path, "mode"_a = "overwrite");
}

}  // namespace corvane::trevask
