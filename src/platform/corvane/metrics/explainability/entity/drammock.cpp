// The response entities of the explainers, and the schemas that dump them to plain mappings.
//
// Every entity is a record of named fields, all optional, given by keyword or in field order. An
// entity remembers which fields it was given, and its dump holds those: a field never given is
// absent, and so is a field given as none on the entity being dumped (entities nested inside it
// keep such a field, as `None`, since there the none is information, such as a prediction that
// carries no features). Dumped values are plain Python values: NumPy numbers and arrays, tuples,
// enumeration members and attribute holders become numbers, lists, values and mappings, and
// date-times and durations ISO text, as the SHAP response writes them, so that `json.dumps` takes
// every dump.
#include <vector>

#include "bind/bind.hpp"
#include "support/plain/values.hpp"

namespace corvane {
namespace {

nb::object entity_base() { return imported(module_name(), "ResponseEntity"); }

nb::object fields_of(Any entity) { return entity.attr("_fields"); }

void init(Self self, Args args, Kwargs kwargs) {
  const nb::object fields = fields_of(self);
  const std::size_t count = nb::len(fields);
  if (nb::len(args) > count) {
    raise(PyExc_TypeError, "{}() takes at most {} positional arguments ({} given)", kind_name(self),
          count, nb::len(args));
  }
  for (std::size_t i = 0; i < nb::len(args); ++i) nb::setattr(self, fields[i], args[i]);
  const nb::object given = self.attr("__dict__");
  for (const auto& [name, value] : items(kwargs)) {
    if (!contains(fields, name)) {
      raise(PyExc_TypeError, "{}() got an unexpected keyword argument {!r}", kind_name(self), name);
    }
    if (contains(given, name)) {
      raise(PyExc_TypeError, "{}() got multiple values for argument {!r}", kind_name(self), name);
    }
    nb::setattr(self, name, value);
  }
}

nb::str represent(Self self) {
  nb::list parts;
  const nb::object given = self.attr("__dict__");
  for (const Any name : fields_of(self)) {
    if (contains(given, name)) {
      parts.append(formatted("{}={!r}", name, given[name]));
    }
  }
  return formatted("{}({})", kind_name(self), nb::str(", ").attr("join")(parts));
}

nb::object plain(Any value);

/// The given fields of an entity; at the top level, those that are none are left out.
nb::dict dump_entity(Any entity, bool top_level) {
  const nb::object given = entity.attr("__dict__");
  nb::dict dumped;
  for (const Any name : fields_of(entity)) {
    if (!contains(given, name)) continue;
    const nb::object value = given[name];
    if (top_level && value.is_none()) continue;
    dumped[name] = plain(value);
  }
  return dumped;
}

bool is_scalar(Any value) {
  PyObject* object = value.ptr();
  return value.is_none() || PyBool_Check(object) != 0 || PyLong_CheckExact(object) != 0 ||
         PyFloat_CheckExact(object) != 0 || PyUnicode_CheckExact(object) != 0;
}

/// Keys stay what JSON can write; any other key is written as its text.
nb::object plain_key(Any key) {
  nb::object converted = plain(key);
  return is_scalar(converted) ? converted : nb::object(nb::str(converted));
}

nb::list plain_items(Any iterable) {
  nb::list converted;
  for (const Any element : iterable) converted.append(plain(element));
  return converted;
}

nb::object plain(Any value) {
  if (is_scalar(value)) return nb::borrow(value);
  const RecursionGuard guard;
  PyObject* object = value.ptr();
  if (is_instance(value, entity_base())) return dump_entity(value, false);
  if (is_instance(value, imported("enum", "Enum"))) return plain(value.attr("value"));
  if (is_instance(value, imported("collections.abc", "Mapping"))) {
    nb::dict converted;
    for (const auto& [key, element] : items(value)) converted[plain_key(key)] = plain(element);
    return converted;
  }
  if (PyList_Check(object) != 0 || PyTuple_Check(object) != 0 || PyAnySet_Check(object) != 0) {
    return plain_items(value);
  }
  if (PyLong_Check(object) != 0) return builtin("int")(value);
  if (PyFloat_Check(object) != 0) return builtin("float")(value);
  if (PyUnicode_Check(object) != 0) return nb::str(value);
  if (std::optional<nb::object> held = plain::numpy_or_time(value, plain)) return *held;
  // pandas' series know their plain form.
  if (has_attribute(value, "tolist")) return plain(value.attr("tolist")());
  if (has_attribute(value, "isoformat")) return value.attr("isoformat")();
  if (has_attribute(value, "__dict__") && !nb::isinstance<nb::type_object>(value)) {
    return plain(builtin("vars")(value));
  }
  raise(PyExc_TypeError, "a {} has no plain form for a response", kind_name(value));
}

nb::dict dump(Self /*self*/, Any entity) {
  if (!is_instance(entity, entity_base())) {
    raise(PyExc_TypeError, "dump expects a response entity, got {}", kind_name(entity));
  }
  return dump_entity(entity, true);
}

struct Kind {
  const char* name;
  const char* doc;
  std::vector<const char*> fields;
};

}  // namespace
}  // namespace corvane

CORVANE_MODULE(drammock, m, "The response entities of the explainers and their schemas.") {
  using namespace corvane;
  const Value entity =
      m.define_class("ResponseEntity", "A record of named fields in an explainer's response.")
          .attribute("_fields", nb::tuple())
          .method("__init__", "An entity with the fields given by keyword or in field order.", init)
          .method("__repr__", "The entity's type and its given fields.", represent)
          .type();
  const Value schema =
      m.define_class("ResponseSchema", "Dumps response entities to plain mappings.")
          .method("dump", "The plain mapping of the entity's given fields.", dump, {"entity"})
          .type();
  const std::vector<Kind> kinds{
      {"ErrorTarget", "What an error is about: its type and name.", {"type", "name"}},
      {"Error", "The failure of one row.", {"code", "message", "target", "vals"}},
      {"ExplanationFeature",
       "A feature in an explanation, with its weight or importance.",
       {"feature_name", "feature_value", "feature_range", "weight", "importance", "positions"}},
      {"Prediction",
       "One explained class, with its probability and the features that speak for it.",
       {"value", "probability", "explanation_features"}},
      {"LimeExplanation",
       "The LIME explanation of one row, or its error.",
       {"input_features", "predictions", "error"}},
      {"ImageDrammock",
       "The LIME explanation of one image, or its error.",
       {"input_features", "predictions", "error"}},
      {"PertinentPositive", "The features that suffice for the prediction.", {"features"}},
      {"PertinentNegative",
       "The nearest change of features that gives another prediction.",
       {"features", "prediction", "probability", "is_pn_closest_point_to_pp"}},
      {"ContrastiveExplanation",
       "The contrastive explanation of one row, or its error.",
       {"pertinent_positive", "pertinent_negative", "error"}},
  };
  for (const Kind& kind : kinds) {
    Class defined = m.define_class(kind.name, kind.doc, {entity});
    nb::list fields;
    for (const char* field : kind.fields) {
      fields.append(field);
      defined.attribute(field, nb::none());
    }
    defined.attribute("_fields", nb::tuple(fields));
    const std::string schema_name = std::string(kind.name) + "Schema";
    m.define_class(schema_name.c_str(), "Dumps response entities to plain mappings.", {schema});
  }
}
