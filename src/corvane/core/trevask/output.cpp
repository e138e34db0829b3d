#include "corvane/core/trevask/output.hpp"

#include <cmath>
#include <optional>
#include <string>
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

/// The text that JSON writes for a key of one of those kinds: 1, True and None become "1",
/// "true" and "null", so that they can meet "1", "true" and "null" of the same mapping.
nb::object key_text(Any key) {
  if (PyUnicode_CheckExact(key.ptr()) != 0) return nb::borrow(key);
  const nb::object json = imported("json");
  const nb::object written = json.attr("loads")(json.attr("dumps")(dict_of({{key, 0}})));
  return builtin("next")(builtin("iter")(written));
}

/// Date-times and durations of every kind: NumPy's of every unit, NaT among them, and arrays of
/// them, and Python's, which pandas' Timestamp, Timedelta and NaT derive from. NumPy would answer
/// some units as bare integers and NaT as none, so these are told apart before NumPy's values are
/// taken out.
bool is_date_time(Any value) {
  const nb::object numpy = imported("numpy");
  if (is_instance(value, nb::make_tuple(numpy.attr("datetime64"), numpy.attr("timedelta64")))) {
    return true;
  }
  if (is_instance(value, numpy.attr("ndarray"))) {
    const std::string kind = to_utf8(value.attr("dtype").attr("kind"));
    return kind == "M" || kind == "m";
  }
  const nb::object datetime = imported("datetime");
  return is_instance(value, nb::make_tuple(datetime.attr("date"), datetime.attr("time"),
                                           datetime.attr("timedelta")));
}

/// A NumPy scalar as the Python value it holds, an array as nested lists of them; any other value
/// as it is.
nb::object without_numpy(Any value) {
  const nb::object numpy = imported("numpy");
  if (is_instance(value, numpy.attr("generic"))) return value.attr("item")();
  if (is_instance(value, numpy.attr("ndarray"))) return value.attr("tolist")();
  return nb::borrow(value);
}

bool is_empty_mapping(Any value) { return nb::isinstance<nb::dict>(value) && nb::len(value) == 0; }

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
  /// keeps the entries that can be held, keyed by their JSON text; a list is kept whole or not at
  /// all.
  nb::object writable(Any value, Any path) {
    const RecursionGuard guard;
    if (is_date_time(value)) {
      return cannot_hold(
          path, formatted("{} holds a date-time or duration of type {}", path, kind_name(value)));
    }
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
    nb::dict keys;  // the key that each JSON text came from
    for (const auto& [key, entry] : items(value)) {
      const nb::object entry_path = formatted("{}.{}", path, key);
      const nb::object written_key = without_numpy(key);
      if (!is_key(written_key)) {
        cannot_hold(entry_path,
                    formatted("{} has a key of type {}, {!r}", path, kind_name(key), key));
        continue;
      }
      const nb::object text = key_text(written_key);
      if (contains(keys, text)) {
        // JSON would hold both under one name, and a reader would see one of the two values.
        cannot_hold(entry_path, formatted("{} has the keys {!r} and {!r}, both written as {!r}",
                                          path, keys[text], written_key, text));
        continue;
      }
      const nb::object held = writable(entry, entry_path);
      keys[text] = written_key;
      // Spark's JSON reader drops an empty mapping under a key, which says nothing anyway.
      if (held.is_valid() && !is_empty_mapping(held)) kept[text] = held;
    }
    return kept;
  }

  nb::object list(Any value, Any path) {
    nb::list kept;
    const std::size_t before = left_out_.size();
    const nb::object element_path = formatted("{}[]", path);
    // An empty mapping in a list stays: Spark writes it as it is, beside mappings with entries.
    for (const Any element : value) {
      const nb::object held = writable(element, element_path);
      if (!held.is_valid()) {
        // An element left out takes the list with it, and the list's path says what went.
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

/// The JSON text read by Spark's JSON reader, as `__save_metric_data` reads it.
nb::object read_text(Self job, Any json_data) {
  const nb::object texts = job.attr("sc").attr("parallelize")(list_of({json_data}));
  return job.attr("spark").attr("read").attr("json")(texts, "multiLine"_a = true);
}

/// What Spark's JSON writer makes of the JSON text, decoded again: none for a frame without
/// columns, which is written as no rows. The writer and `to_json` share Spark's JSON generator.
nb::object as_written(Self job, Any json_data) {
  const nb::object frame = read_text(job, json_data);
  if (nb::len(nb::object(frame.attr("columns"))) == 0) return nb::none();
  const nb::object functions = imported("pyspark.sql.functions");
  const nb::object row = functions.attr("to_json")(functions.attr("struct")("*"));
  nb::object lines = frame.attr("select")(row).attr("collect")();
  if (nb::len(lines) != 1) return lines;
  return imported("json", "loads")(item(item(lines, 0), 0));
}

/// An entry of the output that Spark would not write as it is: the keys and positions that lead
/// to it, and what would become of it.
struct Difference {
  std::vector<nb::object> steps;
  nb::object reason;
};

nb::object path_text(const std::vector<nb::object>& steps) {
  nb::object path = nb::str("result");
  for (const nb::object& step : steps) {
    path = nb::isinstance<nb::int_>(step) ? formatted("{}[{}]", path, step)
                                          : formatted("{}.{}", path, step);
  }
  return path;
}

nb::object shown(Any value) { return imported("reprlib", "repr")(value); }

/// Spark writes the non-finite doubles as the texts NaN, Infinity and -Infinity, which its
/// reader takes back as those numbers.
bool same_number(Any expected, Any written) {
  const bool floats = PyFloat_Check(expected.ptr()) != 0 && PyFloat_Check(written.ptr()) != 0;
  if (PyUnicode_Check(written.ptr()) != 0) {
    return PyFloat_Check(expected.ptr()) != 0 && !std::isfinite(to_double(expected)) &&
           equals(written, imported("json", "dumps")(expected));
  }
  if (PyBool_Check(written.ptr()) != 0 || !is_real_number(written)) return false;
  // 1 and 1.0 are the same number; a whole number that a double cannot hold is not.
  return equals(expected, written) ||
         (floats && std::isnan(to_double(expected)) && std::isnan(to_double(written)));
}

/// Truth values, numbers, none and text, each against its own kind only: True is not 1.
bool same_scalar(Any expected, Any written) {
  if (PyBool_Check(expected.ptr()) != 0) return expected.is(written);
  if (is_real_number(expected)) return same_number(expected, written);
  if (expected.is_none()) return written.is_none();
  return PyUnicode_Check(written.ptr()) != 0 && equals(expected, written);
}

class Comparison {
 public:
  /// The first entry of `expected`, a value decoded from JSON, that `written` does not hold alike.
  std::optional<Difference> first(Any expected, Any written) {
    if (same(expected, written)) return std::nullopt;
    return Difference{steps_, reason_};
  }

 private:
  bool same(Any expected, Any written) {
    const RecursionGuard guard;
    if (nb::isinstance<nb::dict>(expected)) {
      return nb::isinstance<nb::dict>(written) ? same_mapping(expected, written)
                                               : changed(expected, written);
    }
    if (nb::isinstance<nb::list>(expected)) {
      return nb::isinstance<nb::list>(written) ? same_list(expected, written)
                                               : changed(expected, written);
    }
    return same_scalar(expected, written) || changed(expected, written);
  }

  bool same_mapping(Any expected, Any written) {
    for (const auto& [key, value] : items(expected)) {
      // Spark's writer leaves out a null under a key, and its reader answers null for a key that
      // is absent: nothing is lost.
      if (value.is_none() && !contains(written, key)) continue;
      if (!contains(written, key)) {
        reason_ = formatted("Spark's JSON output would lose the entry {!r} of {}, {}", key,
                            path_text(steps_), shown(value));
        steps_.push_back(key);
        return false;
      }
      steps_.push_back(key);
      const nb::object element = written[key];
      if (!same(value, element)) return false;
      steps_.pop_back();
    }
    for (const auto& [key, value] : items(written)) {
      if (!contains(expected, key)) {
        reason_ = formatted("Spark's JSON output would add the entry {!r} to {}, {}", key,
                            path_text(steps_), shown(value));
        return false;
      }
    }
    return true;
  }

  bool same_list(Any expected, Any written) {
    if (nb::len(expected) != nb::len(written)) {
      reason_ = formatted("Spark's JSON output would write {} with {} elements instead of {}",
                          path_text(steps_), nb::len(written), nb::len(expected));
      return false;
    }
    for (std::size_t position = 0; position < nb::len(expected); ++position) {
      steps_.emplace_back(nb::int_(position));
      const auto index = static_cast<Py_ssize_t>(position);
      if (!same(item(expected, index), item(written, index))) return false;
      steps_.pop_back();
    }
    return true;
  }

  bool changed(Any expected, Any written) {
    reason_ = formatted("Spark's JSON output would write {} as {} instead of {}", path_text(steps_),
                        shown(written), shown(expected));
    return false;
  }

  std::vector<nb::object> steps_;
  nb::object reason_;
};

/// The entry to leave out for a difference at `steps`: an element of a list takes the list with
/// it, as in `Writer`. No steps are left when the difference is the whole result.
std::vector<nb::object> entry_of(std::vector<nb::object> steps) {
  while (!steps.empty() && nb::isinstance<nb::int_>(steps.back())) steps.pop_back();
  return steps;
}

void leave_out(Any expected, const std::vector<nb::object>& steps) {
  nb::object parent = nb::borrow(expected);
  for (std::size_t position = 0; position + 1 < steps.size(); ++position) {
    parent = parent[steps[position]];
  }
  nb::del(parent[steps.back()]);
}

}  // namespace

nb::object json_text(Self job, Any metrics_result, Unwritable unwritable) {
  Writer writer(unwritable);
  const nb::object kept = writer.writable(metrics_result, nb::str("result"));
  for (const nb::object& path : writer.left_out()) {
    jobs::log(job, formatted("Left out of the output, as JSON cannot hold it: {}", path));
  }
  const nb::object json = imported("json");
  const bool nothing = !kept.is_valid() || is_empty_mapping(kept);
  nb::object text = json.attr("dumps")(nothing ? nb::none() : kept);
  // What the text holds is compared with what Spark would write of it, until they agree. Each
  // turn leaves out one entry, so the comparison ends.
  const nb::object expected = json.attr("loads")(text);
  while (true) {
    nb::object written = as_written(job, text);
    if (expected.is_none() && written.is_none()) return text;
    if (written.is_none()) written = nb::dict();
    const std::optional<Difference> difference = Comparison().first(expected, written);
    if (!difference) return text;
    if (unwritable == Unwritable::refuse) {
      raise(PyExc_ValueError, "The evaluation result cannot be written as it is: {}",
            difference->reason);
    }
    const std::vector<nb::object> entry = entry_of(difference->steps);
    jobs::log(job, formatted("Left out of the output, as Spark would not write it as it is: {}",
                             path_text(entry)));
    if (entry.empty()) return json.attr("dumps")(nb::none());
    leave_out(expected, entry);
    text = json.attr("dumps")(expected);
  }
}

/// Spark's JSON writer refuses a frame without columns, which is what the text "null" of a run
/// without a result reads as: such a run writes an output of no rows.
void save_metric_data(Self job, Any json_data, Any path) {
  nb::object frame = read_text(job, json_data);
  if (nb::len(nb::object(frame.attr("columns"))) == 0) {
    frame = job.attr("spark").attr("createDataFrame")(nb::list(), "metrics_result string");
  }
  frame.attr("coalesce")(1).attr("write").attr("json")(path, "mode"_a = "overwrite");
}

}  // namespace corvane::trevask
