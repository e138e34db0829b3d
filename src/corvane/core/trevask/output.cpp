#include "corvane/core/trevask/output.hpp"

#include <string>
#include <vector>

#include "support/jobs/job.hpp"

namespace corvane::trevask {
namespace {

bool is_plain(Any value) {
  return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
         PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

/// `value` as the output can hold it, or an invalid object when it cannot. A mapping keeps the
/// entries that can be held and is itself left out when none is left; a list is kept whole or not
/// at all. The paths of the entries left out are added to `left_out`.
nb::object writable(Any value, const std::string& path, std::vector<std::string>& left_out) {
  const RecursionGuard guard;
  if (is_plain(value)) return nb::borrow(value);
  if (nb::isinstance<nb::dict>(value)) {
    nb::dict kept;
    for (const auto& [key, entry] : items(value)) {
      const std::string entry_path = path + "." + text_of(key);
      const nb::object held = writable(entry, entry_path, left_out);
      if (held.is_valid()) {
        kept[key] = held;
      } else if (!nb::isinstance<nb::dict>(entry)) {
        left_out.push_back(entry_path);
      }
    }
    return kept.empty() ? nb::object() : nb::object(kept);
  }
  if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value)) {
    nb::list kept;
    std::vector<std::string> inner;
    for (const Any element : value) {
      const nb::object held = writable(element, path + "[]", inner);
      if (!held.is_valid()) return {};
      kept.append(held);
    }
    return kept;
  }
  const bool encodes = try_except(
      [&] {
        imported("json", "dumps")(value);
        return true;
      },
      [](Any /*error*/) { return false; });
  return encodes ? nb::borrow(value) : nb::object();
}

}  // namespace

nb::object json_text(Self job, Any metrics_result) {
  std::vector<std::string> left_out;
  const nb::object kept = writable(metrics_result, "result", left_out);
  for (const std::string& path : left_out) {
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
