// The data constraints of the drift check, read from a mapping or from its JSON text.
//
// A document is checked whole before the set takes it, so a faulty document leaves the set as it
// was, and every fault names the constraint and the key at fault.
#include <cmath>
#include <set>

#include "bind/bind.hpp"

namespace corvane {
namespace {

[[noreturn]] void refuse_constraint(Any id, const char* fault) {
  raise(PyExc_ValueError, "data drift constraint {!r}: {}", id, fault);
}

nb::object document_of(Any document) {
  if (document.is_none()) {
    raise(PyExc_ValueError,
          "there are no data drift constraints: expected a mapping or its JSON text, got None");
  }
  if (!nb::isinstance<nb::str>(document) && !nb::isinstance<nb::bytes>(document)) {
    return nb::borrow(document);
  }
  return try_except(
      PyExc_ValueError, [&] { return nb::object(imported("json", "loads")(document)); },
      [](Any error) -> nb::object {
        raise(PyExc_ValueError, "the data drift constraints are not valid JSON: {}", error);
      });
}

/// A whole number of any size, a finite float or a finite decimal, which the check compares
/// exactly.
bool is_finite_bound(Any bound) {
  if (PyFloat_Check(bound.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(bound.ptr()));
  if (is_instance(bound, imported("decimal", "Decimal"))) return truthy(bound.attr("is_finite")());
  return is_whole_number(bound);
}

/// Bounds are finite numbers, or null for an open side.
nb::list range_of(Any id, Any range) {
  if (!PyList_Check(range.ptr()) || nb::len(range) != 2) {
    refuse_constraint(id, "each of \"ranges\" must be a list [low, high]");
  }
  for (const nb::object& bound : elements(range)) {
    if (!bound.is_none() && !is_finite_bound(bound)) {
      refuse_constraint(id, "a bound of \"ranges\" must be a finite number or null");
    }
  }
  const nb::object low = range[0];
  const nb::object high = range[1];
  if (!low.is_none() && !high.is_none() && truthy(compare(low, Py_GT, high))) {
    refuse_constraint(id, "a range of \"ranges\" has its low bound above its high bound");
  }
  return list_of({low, high});
}

void read_ranges(Any id, Any entry, nb::dict& constraint) {
  const nb::object ranges = entry.attr("get")("ranges");
  if (!PyList_Check(ranges.ptr()) || nb::len(ranges) == 0) {
    refuse_constraint(id, "\"ranges\" must be a non-empty list of [low, high] ranges");
  }
  nb::list parsed;
  for (const nb::object& range : elements(ranges)) parsed.append(range_of(id, range));
  constraint["ranges"] = parsed;
}

void read_values(Any id, Any entry, nb::dict& constraint) {
  const nb::object values = entry.attr("get")("values");
  if (!PyList_Check(values.ptr())) refuse_constraint(id, "\"values\" must be a list");
  nb::list parsed;
  for (const nb::object& value : elements(values)) {
    const bool scalar = value.is_none() || is_real_number(value) || PyBool_Check(value.ptr()) ||
                        nb::isinstance<nb::str>(value);
    if (!scalar) refuse_constraint(id, "\"values\" may hold numbers, texts, truth values or null");
    parsed.append(value);
  }
  constraint["values"] = parsed;
}

nb::dict constraint_of(std::size_t position, Any entry) {
  if (!nb::isinstance<nb::dict>(entry)) {
    raise(PyExc_ValueError, "data drift constraint {} is not a mapping", position);
  }
  const nb::object id = entry.attr("get")("id");
  if (!nb::isinstance<nb::str>(id) || nb::len(id) == 0) {
    raise(PyExc_ValueError, "data drift constraint {} needs a non-empty text \"id\"", position);
  }
  const nb::object column = entry.attr("get")("column");
  if (!nb::isinstance<nb::str>(column)) refuse_constraint(id, "\"column\" must be a column name");
  const nb::object kind = entry.attr("get")("kind");
  nb::dict constraint;
  constraint["id"] = id;
  constraint["kind"] = kind;
  constraint["column"] = column;
  if (equals(kind, nb::str("numeric_range"))) {
    read_ranges(id, entry, constraint);
  } else if (equals(kind, nb::str("categories"))) {
    read_values(id, entry, constraint);
  } else {
    raise(PyExc_ValueError,
          "data drift constraint {!r}: unknown \"kind\" {!r}; the kinds are 'numeric_range' and "
          "'categories'",
          id, kind);
  }
  return constraint;
}

void from_json(Self self, Any data) {
  const nb::object document = document_of(data);
  if (!nb::isinstance<nb::dict>(document)) {
    raise(PyExc_ValueError, "the data drift constraints must be a mapping, not {}",
          kind_name(document));
  }
  const nb::object entries = document.attr("get")("constraints");
  if (!PyList_Check(entries.ptr())) {
    raise(PyExc_ValueError, "the data drift constraints need a \"constraints\" list");
  }
  nb::list constraints;
  std::set<std::string> ids;
  std::size_t position = 0;
  for (const nb::object& entry : elements(entries)) {
    const nb::dict constraint = constraint_of(position++, entry);
    if (!ids.insert(to_utf8(constraint["id"])).second) {
      refuse_constraint(constraint["id"], "the id is repeated");
    }
    constraints.append(constraint);
  }
  self.attr("constraints") = constraints;
}

void init(Self self) { self.attr("constraints") = nb::list(); }

}  // namespace
}  // namespace corvane

CORVANE_MODULE(entity, m, "The data constraints of the drift check.") {
  using namespace corvane;
  m.loads({"decimal", "json"});
  m.define_class("DataConstraintSet",
                 "Data constraints: the ranges or the values that each column may hold.")
      .method("__init__", "An empty set.", init)
      .method("from_json",
              "Replaces the constraints by those of a mapping {\"constraints\": [...]} or of its "
              "JSON text.",
              from_json, {"data"});
}
