// The explanation configuration: what every explainer reads of the model and of its settings.
//
// Attributes are properties whose setters bring each value into the one form that explainers rely
// on, so a configuration built by `load`, by the constructor or by a later assignment reads the
// same: metric and data types as enumeration members, column lists as fresh lists, mappings never
// none. Training statistics stay as the caller gave them; `get_stats` answers them by position.
#include <array>
#include <map>
#include <optional>

#include "bind/bind.hpp"

namespace corvane {
namespace {

constexpr const char* kConstants = "corvane.common.utils.constants";

/// The constructor's keywords, in its order; the first six are the ones callers name most.
constexpr std::array<const char*, 14> kAttributes{
    "input_data_type",   "problem_type",       "features",         "categorical_features",
    "training_stats",    "metric_types",       "label_column",     "meta_fields",
    "prediction_column", "probability_column", "record_id_column", "features_schema",
    "parameters",        "training_data"};

/// The member of the enumeration that is the value or has it as its value.
nb::object member_of(const char* enumeration, const char* attribute, Any value) {
  const nb::object kind = imported(kConstants, enumeration);
  std::vector<std::string> known;
  for (const Any member : kind) {
    if (member.is(value) || equals(member.attr("value"), value)) return nb::borrow(member);
    known.push_back(text_of(member.attr("value")));
  }
  std::string choices;
  for (const std::string& text : known) choices += (choices.empty() ? "" : ", ") + text;
  raise(PyExc_ValueError, "{} {!r} is not one of: {}", attribute, value, choices.c_str());
}

nb::object optional_member(const char* enumeration, const char* attribute, Any value) {
  return value.is_none() ? nb::none() : member_of(enumeration, attribute, value);
}

/// A fresh list of the names; a lone text would otherwise pass as a list of letters.
nb::object names_of(const char* attribute, Any value) {
  if (value.is_none()) return nb::list();
  if (nb::isinstance<nb::str>(value) || !nb::isinstance<nb::iterable>(value)) {
    raise(PyExc_ValueError, "{} must be a list of column names, got {}", attribute,
          kind_name(value));
  }
  return builtin("list")(value);
}

nb::object mapping_of(const char* attribute, Any value) {
  if (value.is_none()) return nb::dict();
  if (!is_instance(value, imported("collections.abc", "Mapping"))) {
    raise(PyExc_ValueError, "{} must be a mapping, got {}", attribute, kind_name(value));
  }
  return builtin("dict")(value);
}

nb::list metric_types_of(Self /*self*/, Any value) {
  nb::list members;
  for (const Any type : names_of("metric_types", value)) {
    members.append(member_of("ExplainabilityMetricType", "metric_types", type));
  }
  return members;
}

nb::object record_id_column_of(Self /*self*/, Any value) {
  return truthy(value) ? nb::borrow(value) : nb::none();
}

nb::object meta_fields_of(Self /*self*/, Any value) {
  return value.is_none() ? nb::none() : names_of("meta_fields", value);
}

nb::object as_given(Self /*self*/, Any value) { return nb::borrow(value); }

void init(Self self, Any input_data_type, Any problem_type, Any features, Any categorical_features,
          Any training_stats, Any metric_types, Any label_column, Any meta_fields,
          Any prediction_column, Any probability_column, Any record_id_column, Any features_schema,
          Any parameters, Any training_data) {
  const std::array<Any, kAttributes.size()> values{
      input_data_type,  problem_type,    features,    categorical_features, training_stats,
      metric_types,     label_column,    meta_fields, prediction_column,    probability_column,
      record_id_column, features_schema, parameters,  training_data};
  for (std::size_t i = 0; i < values.size(); ++i) nb::setattr(self, kAttributes[i], values[i]);
}

/// The features that are not categorical, in configured order.
nb::list numeric_features(Self self) {
  const nb::object categorical = self.attr("categorical_features");
  nb::list numeric;
  for (const Any name : self.attr("features")) {
    if (!contains(categorical, name)) numeric.append(name);
  }
  return numeric;
}

/// Each feature's position in `features`; a repeated name keeps its first position.
nb::dict features_indexes(Self self) {
  nb::dict indexes;
  std::int64_t position = 0;
  for (const Any name : self.attr("features")) {
    if (!indexes.contains(name)) indexes[name] = position;
    ++position;
  }
  return indexes;
}

/// The position that a key names when it is not a feature: a whole number or the text of one.
std::optional<std::int64_t> position_named(const char* statistic, Any key) {
  nb::object number;
  if (is_whole_number(key)) {
    number = nb::borrow(key);
  } else if (nb::isinstance<nb::str>(key)) {
    const nb::object digits = key.attr("strip")();
    if (!truthy(digits.attr("isdigit")()) || !truthy(digits.attr("isascii")())) return {};
    number = builtin("int")(digits);
  } else {
    return {};
  }
  const std::optional<std::int64_t> position = whole_number_value(number);
  if (!position) {
    raise(PyExc_ValueError, "training statistic {!r}: position {!r} is out of range", statistic,
          number);
  }
  if (*position < 0) {
    raise(PyExc_ValueError, "training statistic {!r}: position {} is negative", statistic,
          *position);
  }
  return position;
}

/// One statistic keyed by position. A name that is neither a feature nor a position belongs to
/// another column of the training data and is passed over.
nb::dict by_position(const char* statistic, Any values, Any indexes) {
  if (!is_instance(values, imported("collections.abc", "Mapping"))) {
    raise(PyExc_ValueError, "training statistic {!r} must map features to values, got {}",
          statistic, kind_name(values));
  }
  const nb::object copy = imported("copy", "deepcopy");
  std::map<std::int64_t, nb::object> entries;
  // Names are read last, so a feature's name wins over a position given for the same column.
  for (const auto& [key, value] : items(values)) {
    if (contains(indexes, key)) continue;
    if (const auto position = position_named(statistic, key)) entries[*position] = copy(value);
  }
  for (const auto& [key, value] : items(values)) {
    if (contains(indexes, key)) entries[to_integer(indexes[key])] = copy(value);
  }
  nb::dict answer;
  for (const auto& [position, value] : entries) answer[nb::int_(position)] = value;
  return answer;
}

nb::dict get_stats(Self self, Any names) {
  const nb::object stats = self.attr("training_stats");
  const nb::object indexes = features_indexes(self);
  nb::dict answer;
  if (stats.is_none()) return answer;
  for (const Any name : names) {
    const nb::object values = stats.attr("get")(name);
    if (!values.is_none()) answer[name] = by_position(text_of(name).c_str(), values, indexes);
  }
  return answer;
}

nb::object section(Any mapping, const char* key, const char* where) {
  nb::object value = mapping.attr("get")(key);
  if (value.is_none()) return nb::dict();
  if (!is_instance(value, imported("collections.abc", "Mapping"))) {
    raise(PyExc_ValueError, "{}\"{}\" must be a mapping, got {}", where, key, kind_name(value));
  }
  return value;
}

nb::object load(Self cls, Any configuration) {
  if (!is_instance(configuration, imported("collections.abc", "Mapping"))) {
    raise(PyExc_ValueError, "the run configuration must be a mapping, got {}",
          kind_name(configuration));
  }
  const nb::object model = section(configuration, "configuration", "");
  const nb::object group = imported(kConstants, "TallionType").attr("EXPLAINABILITY").attr("value");
  const nb::object explainability = section(model, to_utf8(group).c_str(), "configuration: ");
  const nb::object blocks =
      section(explainability, "metrics_configuration", "configuration: explainability: ");
  nb::list metric_types;
  for (const Any type : imported(kConstants, "ExplainabilityMetricType")) {
    if (contains(blocks, type.attr("value"))) metric_types.append(type.attr("value"));
  }
  // Listed in the order of the types that the configuration names, not of the enumeration.
  metric_types.attr("sort")("key"_a = builtin("list")(blocks).attr("index"));
  const auto read = [&](const char* key) { return model.attr("get")(key); };
  return cls("input_data_type"_a = read("input_data_type"), "problem_type"_a = read("problem_type"),
             "features"_a = read("feature_columns"),
             "categorical_features"_a = read("categorical_columns"),
             "training_stats"_a = explainability.attr("get")("training_statistics"),
             "metric_types"_a = metric_types, "label_column"_a = read("label_column"),
             "meta_fields"_a = read("meta_fields"), "prediction_column"_a = read("prediction"),
             "probability_column"_a = read("probability"),
             "record_id_column"_a = read("record_id_column"),
             "features_schema"_a = read("features_schema"), "parameters"_a = blocks);
}

Parameters constructor_parameters() {
  Parameters parameters;
  for (const char* name : kAttributes) parameters.emplace_back(name, nb::none());
  return parameters;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(quellor, m, "The explanation configuration.") {
  using namespace corvane;
  m.loads({kConstants});
  const auto names = [](const char* attribute) {
    return
        [attribute](Self /*self*/, Any value) -> nb::object { return names_of(attribute, value); };
  };
  const auto mapping = [](const char* attribute) {
    return [attribute](Self /*self*/, Any value) -> nb::object {
      return mapping_of(attribute, value);
    };
  };
  const auto member = [](const char* enumeration, const char* attribute) {
    return [enumeration, attribute](Self /*self*/, Any value) {
      return optional_member(enumeration, attribute, value);
    };
  };
  m.define_class("Quellor", "What the explainers read of the model, its data and their settings.")
      .method("__init__", "A configuration; every attribute may be given by keyword.", init,
              constructor_parameters())
      .class_method("load", "The configuration that a whole run configuration describes.", load,
                    {"configuration"})
      .setting("input_data_type", "The kind of model input, an `InputDataType`, or none.",
               member("InputDataType", "input_data_type"))
      .setting("problem_type", "The kind of model output, a `ProblemType`, or none.",
               member("ProblemType", "problem_type"))
      .setting("features", "The feature columns, in configured order.", names("features"))
      .setting("categorical_features", "The categorical feature columns.",
               names("categorical_features"))
      .setting("training_stats", "The training statistics as configured, or none.", as_given)
      .setting("metric_types", "The `ExplainabilityMetricType` members to explain for.",
               metric_types_of)
      .setting("label_column", "The label column, or none.", as_given)
      .setting("meta_fields", "The columns of meta values handed to the model, or none.",
               meta_fields_of)
      .setting("prediction_column", "The prediction column, or none.", as_given)
      .setting("probability_column", "The column of class probabilities, or none.", as_given)
      .setting("record_id_column", "The record-id column, or none.", record_id_column_of)
      .setting("features_schema", "Each column's type name.", mapping("features_schema"))
      .setting("parameters", "Each explainer's parameter block, by metric type value.",
               mapping("parameters"))
      .setting("training_data", "The training or background rows, or none.", as_given)
      .property("numeric_features", "The features that are not categorical.", numeric_features)
      .property("features_indexes", "Each feature's position in `features`.", features_indexes)
      .method("get_stats", "The named training statistics, each keyed by feature position.",
              get_stats, {"names"});
}
