// Training statistics of the tabular contrastive explainer: checked, read by position, and the
// category keys of the counts brought to each column's type.
#include <array>
#include <functional>

#include "corvane/metrics/explainability/explainers/contrastive/tandrel/tandrel.hpp"
#include "support/contrastive/values.hpp"

namespace corvane::tandrel {
namespace {

// Drives the completeness check as well as the request to `get_stats`, so a name added here is
// demanded in both places.
constexpr std::array<const char*, 5> kMandatory{"base_values", "stds", "maxs", "mins",
                                                "categorical_counts"};

nb::list mandatory_names() {
  nb::list names;
  for (const char* name : kMandatory) names.append(name);
  return names;
}

// Works in two passes: absent names are gathered into one error that lists them together, and then
// a name that is present with a value of none is refused.
void require_complete(Any training_stats) {
  const nb::object present = training_stats.attr("keys")();
  nb::set missing;
  for (const char* name : kMandatory) {
    if (!contains(present, name)) missing.add(name);
  }
  if (nb::len(missing) > 0) {
    raise(PyExc_ValueError,
          "The training statistics does not have the mandatory attributes. Missing attributes are "
          "{0}. Provided attributes: {1}",
          missing, nb::list(present));
  }
  for (const char* name : kMandatory) {
    if (training_stats.attr("get")(name).is_none()) {
      raise(PyExc_ValueError, "The value of attribute {0} in training stats is invalid.", name);
    }
  }
}

nb::object entry(Any values, std::size_t position) {
  // Statistics are looked up by integer position as a key, and a position without an entry reads
  // as none, which lets the caller choose the default.
  return values.is_none() ? nb::none() : nb::object(values.attr("get")(position));
}

/// Keys read as one kind, with the counts of keys that read as the same value added up.
nb::dict converted(Any counts, const std::function<nb::object(Any)>& kind) {
  // Builds a new dictionary, so a key that fails to convert leaves `counts` as it was. As
  // integers, {"1": 3, "01": 2} becomes {1: 5}.
  nb::dict result;
  for (const auto& [key, count] : items(counts)) {
    const nb::object value = kind(key);
    result[value] = result.contains(value) ? nb::object(result[value] + count) : count;
  }
  return result;
}

// A single key that is not a text, or reads as anything but true or false in any case, rules the
// column out. Empty counts would pass, but they have already converted as integers by then.
bool reads_as_boolean(Any counts) {
  for (const Any key : counts.attr("keys")()) {
    if (!nb::isinstance<nb::str>(key)) return false;
    const std::string text = to_utf8(key.attr("lower")());
    if (text != "true" && text != "false") return false;
  }
  return true;
}

nb::object text_is_true(Any key) { return nb::bool_(to_utf8(key.attr("lower")()) == "true"); }

/// Integers, else reals, else booleans; texts that read as none of them stay texts.
nb::object typed_keys(Any counts) {
  // An invalid `result` means that a key was refused with a ValueError, and the next kind is
  // tried: {"1.5": 2, "2": 3} fails as integers and becomes {1.5: 2, 2.0: 3}. Any other failure,
  // such as the TypeError for a key of none, sets this flag and the counts are returned
  // unconverted.
  bool other_failure = false;
  nb::object result = try_except(
      PyExc_Exception,
      [&]() -> nb::object {
        return try_except(
            PyExc_ValueError,
            [&] {
              return nb::object(converted(counts, [](Any key) { return builtin("int")(key); }));
            },
            [&](Any /*error*/) { return nb::object(); });
      },
      [&](Any /*error*/) {
        other_failure = true;
        return nb::object();
      });
  if (other_failure) return nb::borrow(counts);
  if (result.is_valid()) return result;
  result = try_except(
      PyExc_ValueError,
      [&] { return nb::object(converted(counts, [](Any key) { return builtin("float")(key); })); },
      [&](Any /*error*/) { return nb::object(); });
  if (result.is_valid()) return result;
  if (reads_as_boolean(counts)) {
    return converted(counts, text_is_true);
  }
  return nb::borrow(counts);
}

// Changes the given dictionary in place and returns it. Columns with no schema type or a string
// type are skipped, so a category such as "007" keeps its zeros there.
nb::object get_categorical_counts(Self self, Any categorical_counts) {
  if (!truthy(categorical_counts)) return nb::dict();
  const nb::object config = self.attr("config");
  const nb::object schema = config.attr("features_schema");
  const nb::object features = config.attr("features");
  for (const Any name : config.attr("categorical_features")) {
    const nb::object type = schema.attr("get")(name);
    if (!truthy(type) || equals(type, nb::str("string")) || equals(type, nb::str("str"))) continue;
    const nb::object position = features.attr("index")(name);
    const nb::object counts = categorical_counts.attr("get")(position);
    categorical_counts[position] = counts.is_none() ? counts : typed_keys(counts);
  }
  return nb::borrow(categorical_counts);
}

void require_varied(Any counts, Any features) {
  for (const auto& [position, column] : items(counts)) {
    // A largest count of 1 means that no category repeats: {"a": 1, "b": 1} is refused, {"a": 2,
    // "b": 1} passes.
    const nb::object largest = builtin("max")(column.attr("values")());
    if (equals(largest, nb::int_(1))) {
      raise(PyExc_ValueError,
            "Categorical column {0} contains all unique values. Contrastive Explanation can not "
            "be computed.",
            features[position]);
    }
  }
}

}  // namespace

nb::dict validate_and_get_stats(Self self) {
  const nb::object config = self.attr("config");
  const nb::object training_stats = config.attr("training_stats");
  require_complete(training_stats);
  const nb::object stats = config.attr("get_stats")(mandatory_names());
  const nb::object base = stats.attr("get")("base_values");
  const nb::object stds = stats.attr("get")("stds");
  const nb::object mins = stats.attr("get")("mins");
  const nb::object maxs = stats.attr("get")("maxs");
  // The base values set the number of features; the other statistics are read at the same
  // positions 0 to n - 1, and what they hold beyond is ignored.
  const std::size_t n = nb::len(base);
  std::vector<nb::object> bases;
  nb::list spreads;
  nb::list lows;
  nb::list highs;
  for (std::size_t i = 0; i < n; ++i) {
    bases.push_back(entry(base, i));
    const nb::object spread = entry(stds, i);
    // An absent spread becomes 0, as does an absent minimum below.
    spreads.append(truthy(spread) ? spread : nb::int_(0));
    const nb::object low = entry(mins, i);
    lows.append(truthy(low) ? low : nb::int_(0));
    // Only an absent maximum takes the default: a maximum of 0 is a maximum.
    const nb::object high = entry(maxs, i);
    highs.append(high.is_none() ? nb::object(nb::int_(1)) : high);
  }
  const nb::object array = imported("numpy", "array");
  nb::dict prepared;
  // Kept as objects because base values may mix numbers with category texts; the others are
  // numeric and become doubles.
  prepared["base_values"] = contrastive::object_row(bases);
  prepared["stds"] = array(spreads, "dtype"_a = "float64");
  // The extra list makes one row of n columns, the shape from which `Transaction` later deletes
  // columns along axis 1.
  prepared["mins"] = array(list_of({lows}), "dtype"_a = "float64");
  prepared["maxs"] = array(list_of({highs}), "dtype"_a = "float64");
  const nb::object counts = get_categorical_counts(self, stats.attr("get")("categorical_counts"));
  prepared["categorical_counts"] = counts;
  // Must follow the conversion, which can merge keys: {"1": 1, "01": 1} looks all unique as texts,
  // but becomes {1: 2} and passes.
  require_varied(counts, config.attr("features"));
  return prepared;
}

}  // namespace corvane::tandrel
