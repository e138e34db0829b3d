#include "corvane/core/trevask/output.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/jobs/job.hpp"
#include "support/plain/values.hpp"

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
/// as it is. A long double answers itself for `item()` and `tolist()`, so it is read as the double
/// that holds its value, when one does; one that no double holds, like a complex long double,
/// stays NumPy's.
nb::object without_numpy(Any value) {
  if (is_instance(value, imported("numpy", "ndarray"))) {
    return without_numpy(value.attr("tolist")());
  }
  const plain::Scalar scalar = plain::numpy_scalar(value);
  if (scalar.holding == plain::Holding::wide_real) {
    if (const auto number = plain::exact_double(value)) return nb::float_(*number);
  }
  return scalar.value;
}

/// Whether the text has a UTF-8 form. Python's text can hold a lone surrogate, which has none:
/// Spark's JSON reader refuses the whole text for one in a key and writes "?" for one in a value.
bool is_unicode(Any text) {
  if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return true;
  PyErr_Clear();
  return false;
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

/// The deepest nesting of mappings and lists that the output takes, the result's own mapping
/// being the first level. Spark's JSON reader infers the schema, and its code generator compiles
/// the frame's code, by a recursion as deep as the nesting: with a JVM's default stacks, lists
/// nested about 230 deep and mappings about 300 deep overflow them, which can end the driver
/// rather than fail the job. Less than half of that leaves room for other stacks and builds.
constexpr std::size_t deepest_nesting = 100;

/// Walks the result, building the value that the output holds.
class Writer {
 public:
  explicit Writer(Self job) : job_(nb::borrow(job)), case_sensitive_(is_case_sensitive(job)) {}

  /// `value`, at `level` levels of nesting, as the output can hold it, or an invalid object when
  /// it is left out. A mapping keeps the entries that can be held, keyed by their JSON text, and
  /// leaves out those that hold no value at all; a list is kept whole or not at all.
  nb::object writable(Any value, Any path, std::size_t level = 0) {
    const RecursionGuard guard;
    if (is_date_time(value)) {
      return cannot_hold(
          path, formatted("{} holds a date-time or duration of type {}", path, kind_name(value)));
    }
    nb::object held = without_numpy(value);
    if (PyUnicode_Check(held.ptr()) != 0 && !is_unicode(held)) {
      return cannot_write(
          path,
          formatted("{} holds the text {!r}, whose lone surrogate has no UTF-8 form", path, held));
    }
    // JSON has no NaN, and Spark's writer would write the text "NaN", which its reader of the
    // output reads back as text, with every number of its list. A NaN is the result's "no
    // value" (a fairness value that could not be computed), so it is written as JSON's, null. An
    // infinity, which null would not keep, is left out and named by the comparison.
    if (PyFloat_Check(held.ptr()) != 0 && std::isnan(to_double(held))) return nb::none();
    if (is_plain(held)) return held;
    const bool mapping_or_list = nb::isinstance<nb::dict>(held) || nb::isinstance<nb::list>(held) ||
                                 nb::isinstance<nb::tuple>(held);
    if (mapping_or_list && level == deepest_nesting) {
      return cannot_write(path,
                          formatted("{} lies {} levels deep, and Spark's JSON reader is given "
                                    "at most {}: deeper nesting can overflow its stack",
                                    path, level + 1, deepest_nesting));
    }
    if (nb::isinstance<nb::dict>(held)) return mapping(held, path, level + 1);
    if (mapping_or_list) return list(held, path, level + 1);
    if (is_instance(held, imported("numpy", "floating"))) {
      return cannot_write(path, formatted("{} holds {!r}, a number that no double holds, and "
                                          "Spark's JSON reader reads numbers as doubles",
                                          path, held));
    }
    if (!is_instance(held, imported("numpy", "generic")) && encodes(held)) return held;
    return cannot_hold(path, formatted("{} holds a value of type {}", path, kind_name(value)));
  }

  [[nodiscard]] const std::vector<LeftOut>& left_out() const { return left_out_; }

 private:
  nb::object mapping(Any value, Any path, std::size_t level) {
    nb::dict kept;
    nb::dict keys;    // the key that each JSON text came from
    nb::dict folded;  // the key that each JSON text folded as Spark folds it came from
    for (const auto& [key, entry] : items(value)) {
      const nb::object entry_path = formatted("{}.{}", path, key);
      const nb::object written_key = without_numpy(key);
      if (!is_key(written_key)) {
        cannot_hold(entry_path,
                    formatted("{} has a key of type {}, {!r}", path, kind_name(key), key));
        continue;
      }
      if (PyUnicode_Check(written_key.ptr()) != 0 && !is_unicode(written_key)) {
        // The path shows the key as Python writes it, since a log cannot write it as it is.
        cannot_write(formatted("{}.{!r}", path, written_key),
                     formatted("{} has the key {!r}, whose lone surrogate has no UTF-8 form", path,
                               written_key));
        continue;
      }
      const nb::object text = key_text(written_key);
      if (contains(keys, text)) {
        // JSON would hold both under one name, and a reader would see one of the two values.
        cannot_hold(entry_path, formatted("{} has the keys {!r} and {!r}, both written as {!r}",
                                          path, keys[text], written_key, text));
        continue;
      }
      const nb::object lower = case_sensitive_ ? text : spark_folded(text);
      if (contains(folded, lower)) {
        // Spark's reader of the output's files takes the names of a mapping's entries without
        // regard to case, as the session has it, and refuses a file that holds both.
        cannot_write(entry_path,
                     formatted("{} has the keys {!r} and {!r}, which differ in case alone, and "
                               "Spark's reader of the output takes them for one while the "
                               "session's spark.sql.caseSensitive is false",
                               path, folded[lower], written_key));
        continue;
      }
      const nb::object held = writable(entry, entry_path, level);
      keys[text] = written_key;
      folded[lower] = written_key;
      // A mapping without entries holds no value, nor does one holding only such mappings:
      // Spark's JSON reader drops both under a key.
      if (held.is_valid() && !is_empty_mapping(held)) kept[text] = held;
    }
    return kept;
  }

  nb::object list(Any value, Any path, std::size_t level) {
    nb::list kept;
    const std::size_t before = left_out_.size();
    const nb::object element_path = formatted("{}[]", path);
    // An empty mapping in a list stays: Spark writes it as it is, beside mappings with entries.
    for (const Any element : value) {
      const nb::object held = writable(element, element_path, level);
      if (!held.is_valid()) {
        // An element left out takes the list with it: the list's path says what went, the
        // element's reason why.
        LeftOut list_left_out{nb::borrow(path), left_out_.back().reason};
        left_out_.resize(before);
        left_out_.push_back(std::move(list_left_out));
        return {};
      }
      kept.append(held);
    }
    return kept;
  }

  /// Leaves out the entry at `path`, of a kind that JSON has no form for.
  nb::object cannot_hold(Any path, Any reason) {
    return left_out(path, formatted("The evaluation result cannot be written as JSON: {}, which "
                                    "JSON cannot hold",
                                    reason));
  }

  /// Leaves out the entry at `path`, which Spark's JSON reader and writer cannot take as it is.
  nb::object cannot_write(Any path, Any reason) {
    return left_out(path,
                    formatted("The evaluation result cannot be written as it is: {}", reason));
  }

  nb::object left_out(Any path, Any reason) {
    left_out_.push_back({nb::borrow(path), nb::borrow(reason)});
    return {};
  }

  /// The key's text as Spark folds a name that it tells apart by no case: the JVM's lower case of
  /// the root locale, whose Unicode need not be Python's. ASCII is folded here, any other text by
  /// the JVM, once a text.
  nb::object spark_folded(Any text) {
    if (PyUnicode_IS_ASCII(text.ptr()) != 0) return text.attr("lower")();
    if (contains(spark_folded_, text)) return spark_folded_[text];
    const nb::object jvm = job_.attr("sc").attr("_jvm");
    const nb::object lower =
        jvm.attr("org")
            .attr("apache")
            .attr("commons")
            .attr("lang3")
            .attr("StringUtils")
            .attr("lowerCase")(text, jvm.attr("java").attr("util").attr("Locale").attr("ROOT"));
    spark_folded_[text] = lower;
    return lower;
  }

  /// Whether the session tells names apart by case, which its reader of the output's files
  /// follows.
  static bool is_case_sensitive(Self job) {
    const nb::object setting =
        job.attr("spark").attr("conf").attr("get")("spark.sql.caseSensitive", "false");
    return equals(nb::str(setting).attr("strip")().attr("lower")(), nb::str("true"));
  }

  nb::object job_;
  bool case_sensitive_;
  nb::dict spark_folded_;
  std::vector<LeftOut> left_out_;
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
  const nb::object row = functions.attr("to_json")(functions.attr("struct")("*"),
                                                   dict_of({{"ignoreNullFields", "false"}}));
  nb::object lines = frame.attr("select")(row).attr("collect")();
  if (nb::len(lines) != 1) return lines;
  return imported("json", "loads")(item(item(lines, 0), 0));
}

/// An entry of the output that Spark would not write as it is, or whose writing its reader would
/// not read back: the keys and positions that lead to it, and what Spark would write instead
/// (invalid when the entry would be lost).
struct Difference {
  std::vector<nb::object> steps;
  nb::object written;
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

/// A number written as text is none: Spark writes the non-finite doubles as the quoted texts NaN,
/// Infinity and -Infinity, which its reader of the output's files reads back as text.
bool same_number(Any expected, Any written) {
  const bool floats = PyFloat_Check(expected.ptr()) != 0 && PyFloat_Check(written.ptr()) != 0;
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

/// What to compare: every entry with what Spark would write of it, or only whether each entry is
/// still there.
enum class Compared { values, presence };

class Comparison {
 public:
  explicit Comparison(Compared compared) : compared_(compared) {}

  /// Every entry of `expected`, a value decoded from JSON, that `written` does not hold alike.
  std::vector<Difference> of(Any expected, Any written) {
    compare(expected, written);
    return std::move(differences_);
  }

 private:
  void compare(Any expected, Any written) {
    const RecursionGuard guard;
    if (nb::isinstance<nb::dict>(expected) && nb::isinstance<nb::dict>(written)) {
      compare_mappings(expected, written);
    } else if (nb::isinstance<nb::list>(expected) && nb::isinstance<nb::list>(written) &&
               nb::len(expected) == nb::len(written)) {
      for (std::size_t position = 0; position < nb::len(expected); ++position) {
        steps_.emplace_back(nb::int_(position));
        const auto index = static_cast<Py_ssize_t>(position);
        compare(item(expected, index), item(written, index));
        steps_.pop_back();
      }
    } else if (nb::isinstance<nb::dict>(expected) || nb::isinstance<nb::list>(expected) ||
               !same_scalar(expected, written)) {
      changed(written);
    }
  }

  void compare_mappings(Any expected, Any written) {
    for (const auto& [key, value] : items(expected)) {
      steps_.push_back(key);
      if (contains(written, key)) {
        compare(value, written[key]);
      } else {
        differences_.push_back({steps_, {}});
      }
      steps_.pop_back();
    }
    for (const auto& [key, value] : items(written)) {
      // Spark's reader gives the mappings of a list every key that one of them has, null where a
      // mapping has none of its own: a null added so is no difference.
      if (!contains(expected, key) && !value.is_none()) {
        changed(written);
        return;
      }
    }
  }

  void changed(Any written) {
    if (compared_ == Compared::values) differences_.push_back({steps_, nb::borrow(written)});
  }

  Compared compared_;
  std::vector<nb::object> steps_;
  std::vector<Difference> differences_;
};

bool holds_empty_mapping(Any value) {
  const RecursionGuard guard;
  if (nb::isinstance<nb::dict>(value)) {
    if (nb::len(value) == 0) return true;
    for (const auto& [key, entry] : items(value)) {
      if (holds_empty_mapping(entry)) return true;
    }
  }
  if (nb::isinstance<nb::list>(value)) {
    for (const Any element : value) {
      if (holds_empty_mapping(element)) return true;
    }
  }
  return false;
}

/// The value at `steps`, or an invalid object when `value` holds none there.
nb::object value_at(Any value, const std::vector<nb::object>& steps) {
  nb::object reached = nb::borrow(value);
  for (const nb::object& step : steps) {
    const bool held = nb::isinstance<nb::dict>(reached)
                          ? contains(reached, step)
                          : nb::isinstance<nb::list>(reached) && nb::isinstance<nb::int_>(step) &&
                                nb::cast<std::size_t>(step) < nb::len(reached);
    if (!held) return {};
    reached = reached[step];
  }
  return reached;
}

/// A mapping that is lost takes with it the one entry it holds besides None when that is a
/// mapping or a list, and that entry is what the caller looks for: the steps to the innermost
/// such entry.
std::vector<nb::object> innermost(Any expected, std::vector<nb::object> steps) {
  nb::object value = value_at(expected, steps);
  while (value.is_valid() && nb::isinstance<nb::dict>(value)) {
    std::vector<std::pair<nb::object, nb::object>> held;
    for (auto& entry : items(value)) {
      if (!entry.second.is_none()) held.push_back(std::move(entry));
    }
    if (held.size() != 1 || !(nb::isinstance<nb::dict>(held.front().second) ||
                              nb::isinstance<nb::list>(held.front().second))) {
      break;
    }
    steps.push_back(held.front().first);
    value = held.front().second;
  }
  return steps;
}

/// Every entry of `expected` that the output would not hold as it is: Spark reads its JSON text
/// as `__save_metric_data` reads it, and what its writer would make of that is compared with it.
/// The reader drops an empty mapping under a key or a list of them: where what is written holds
/// one, it is read back too, and each entry that the reading loses is lost.
std::vector<Difference> differences(Self job, Any expected) {
  const nb::object json = imported("json");
  nb::object written = as_written(job, json.attr("dumps")(expected));
  if (expected.is_none() && written.is_none()) return {};
  if (written.is_none()) written = nb::dict();
  std::vector<Difference> found = Comparison(Compared::values).of(expected, written);
  if (holds_empty_mapping(written)) {
    nb::object read_back = as_written(job, json.attr("dumps")(written));
    if (read_back.is_none()) read_back = nb::dict();
    for (Difference& lost : Comparison(Compared::presence).of(written, read_back)) {
      found.push_back(std::move(lost));
    }
  }
  for (Difference& difference : found) {
    if (!difference.written.is_valid()) difference.steps = innermost(expected, difference.steps);
  }
  return found;
}

/// The caller's own value at `steps`, whose keys are the JSON texts of the caller's keys.
nb::object caller_value(Any metrics_result, const std::vector<nb::object>& steps) {
  nb::object value = nb::borrow(metrics_result);
  for (const nb::object& step : steps) {
    const nb::object held = without_numpy(value);
    if (nb::isinstance<nb::int_>(step)) {
      value = item(held, nb::cast<Py_ssize_t>(step));
      continue;
    }
    for (const auto& [key, entry] : items(held)) {
      const nb::object written_key = without_numpy(key);
      if (is_key(written_key) && equals(key_text(written_key), step)) {
        value = entry;
        break;
      }
    }
  }
  return value;
}

/// What would become of the entry, with the caller's value as the caller gave it.
nb::object reason(const Difference& difference, Any metrics_result) {
  const nb::object value = caller_value(metrics_result, difference.steps);
  if (!difference.written.is_valid()) {
    std::vector<nb::object> parent = difference.steps;
    parent.pop_back();
    return formatted("Spark's JSON output would lose the entry {!r} of {}, {}",
                     difference.steps.back(), path_text(parent), shown(value));
  }
  const nb::object held = without_numpy(value);
  if (PyFloat_Check(held.ptr()) != 0 && !std::isfinite(to_double(held))) {
    return formatted(
        "Spark's JSON output would write {} as the text {} instead of the number {}: "
        "its writer has no other form for a number that is not finite, and its "
        "reader of the output reads that back as text",
        path_text(difference.steps), shown(difference.written), shown(value));
  }
  return formatted("Spark's JSON output would write {} as {} instead of {}",
                   path_text(difference.steps), shown(difference.written), shown(value));
}

/// The entry to leave out for a difference at `steps`: an element of a list takes the list with
/// it, as in `Writer`. No steps are left when the difference is the whole result.
std::vector<nb::object> entry_of(std::vector<nb::object> steps) {
  while (!steps.empty() && nb::isinstance<nb::int_>(steps.back())) steps.pop_back();
  return steps;
}

/// Leaves the entry at `steps` out of `expected`, unless an entry that held it has already gone.
bool leave_out(Any expected, const std::vector<nb::object>& steps) {
  if (!value_at(expected, steps).is_valid()) return false;
  const nb::object parent = value_at(expected, {steps.begin(), steps.end() - 1});
  nb::del(parent[steps.back()]);
  return true;
}

/// `kept` as the JSON value to write: none when nothing is kept.
nb::object held_or_none(Any kept) {
  if (!kept.is_valid() || is_empty_mapping(kept)) return nb::none();
  return imported("json", "loads")(imported("json", "dumps")(kept));
}

}  // namespace

Output json_text(Self job, Any metrics_result) {
  Writer writer(job);
  nb::object expected = held_or_none(writer.writable(metrics_result, nb::str("result")));
  Output output{.text = {}, .left_out = writer.left_out()};
  for (const LeftOut& entry : output.left_out) {
    jobs::log(job, formatted("Left out of the output, as JSON cannot hold it: {}", entry.path));
  }
  const nb::object json = imported("json");
  // What the text holds is compared with what Spark would write of it, until they agree. Each
  // turn leaves out every entry that differs, so the comparison ends, mostly after the second.
  while (true) {
    const std::vector<Difference> found = differences(job, expected);
    if (found.empty()) {
      output.text = json.attr("dumps")(expected);
      return output;
    }
    std::vector<std::pair<std::vector<nb::object>, const Difference*>> entries;
    entries.reserve(found.size());
    for (const Difference& difference : found) {
      entries.emplace_back(entry_of(difference.steps), &difference);
    }
    // An entry that holds another goes first, and the other with it.
    std::ranges::stable_sort(entries, {}, [](const auto& entry) { return entry.first.size(); });
    for (const auto& [entry, difference] : entries) {
      if (!entry.empty() && !leave_out(expected, entry)) continue;
      const nb::object path = path_text(entry);
      jobs::log(
          job, formatted("Left out of the output, as Spark would not write it as it is: {}", path));
      output.left_out.push_back(
          {path, formatted("The evaluation result cannot be written as it is: {}",
                           reason(*difference, metrics_result))});
      if (entry.empty()) {
        output.text = json.attr("dumps")(nb::none());
        return output;
      }
    }
    // What held only the entries left out holds no value now.
    expected = held_or_none(Writer(job).writable(expected, nb::str("result")));
  }
}

/// Spark's JSON writer refuses a frame without columns, which is what the text "null" of a run
/// without a result reads as: such a run writes an output of no rows.
void save_metric_data(Self job, Any json_data, Any path) {
  nb::object frame = read_text(job, json_data);
  if (nb::len(nb::object(frame.attr("columns"))) == 0) {
    frame = job.attr("spark").attr("createDataFrame")(nb::list(), "metrics_result string");
  }
  // Spark's writer would leave out a null under a key, and the key with it.
  frame.attr("coalesce")(1)
      .attr("write")
      .attr("option")("ignoreNullFields", "false")
      .attr("json")(path, "mode"_a = "overwrite");
}

}  // namespace corvane::trevask
