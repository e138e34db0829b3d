// The data constraints of the drift check, read from a mapping or from its JSON text.
//
// A document is checked whole before the set takes it, so a faulty document leaves the set as it
// was, and every fault names the constraint and the key at fault.
#include <set>

#include "bind/bind.hpp"
#include "support/numeric/exact.hpp"

namespace corvane {
namespace {

// Being `[[noreturn]]`, it lets callers go on after a failed check without a return of their own.
// It quotes the id, so it serves only once `constraint_of` has found that to be a non-empty text.
[[noreturn]] void refuse_constraint(Any id, const char* fault) {
  raise(PyExc_ValueError, "data drift constraint {!r}: {}", id, fault);
}

// Only `str` and `bytes` are parsed as JSON. Any other object passes through unchanged, and
// `from_json` decides whether it is a mapping.
nb::object document_of(Any document) {
  if (document.is_none()) {
    raise(PyExc_ValueError,
          "there are no data drift constraints: expected a mapping or its JSON text, got None");
  }
  if (!nb::isinstance<nb::str>(document) && !nb::isinstance<nb::bytes>(document)) {
    return nb::borrow(document);
  }
  // Python's JSON decoding error is a ValueError, and so is the one for bytes that do not decode,
  // so this one handler covers both.
  return try_except(
      PyExc_ValueError, [&] { return nb::object(imported("json", "loads")(document)); },
      [](Any error) -> nb::object {
        raise(PyExc_ValueError, "the data drift constraints are not valid JSON: {}", error);
      });
}

/// A bound is a finite number of any kind, or null for an open side.
ExactNumber bound_of(Any id, Any bound) {
  const ExactNumber exact = exact_number(bound);
  // Python's JSON reader accepts NaN and Infinity, so a bound that is not finite can arrive even
  // from text.
  if (!bound.is_none() && !is_finite_exact(exact)) {
    refuse_constraint(id, "a bound of \"ranges\" must be a finite number or null");
  }
  return exact;
}

/// Bounds are kept as given; the check reads them again by their exact values.
nb::list range_of(Any id, Any range) {
  // Only a real list passes: a tuple such as (0, 10) in a mapping built in Python is refused. The
  // type test comes first, so the length is never asked of an object that may have none.
  if (!PyList_Check(range.ptr()) || nb::len(range) != 2) {
    refuse_constraint(id, "each of \"ranges\" must be a list [low, high]");
  }
  const auto [low, high] = unpack<2>(range);
  const ExactNumber exact_low = bound_of(id, low);
  const ExactNumber exact_high = bound_of(id, high);
  // Only two closed sides can conflict. Equal bounds pass, so [5, 5] admits the single value 5,
  // while [5, 3] is refused.
  if (!low.is_none() && !high.is_none() &&
      truthy(compare(exact_low.value, Py_GT, exact_high.value))) {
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

// Unlike "ranges", the list may be empty; the drift check then allows missing cells only.
void read_values(Any id, Any entry, nb::dict& constraint) {
  const nb::object values = entry.attr("get")("values");
  if (!PyList_Check(values.ptr())) refuse_constraint(id, "\"values\" must be a list");
  nb::list parsed;
  for (const nb::object& value : elements(values)) {
    // `exact_number` is asked last, and whatever it does not mark as `nothing` passes, so a nested
    // list or mapping is refused.
    const bool scalar = value.is_none() || nb::isinstance<nb::str>(value) ||
                        exact_number(value).held != Held::nothing;
    if (!scalar) refuse_constraint(id, "\"values\" may hold numbers, texts, truth values or null");
    parsed.append(value);
  }
  constraint["values"] = parsed;
}

// Builds a new mapping of the keys read here, so other keys of the entry are dropped. Faults are
// reported by position until the id is known to be usable, and by id from then on.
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
  // An absent "kind" reads as none and ends in the error below. The drift check treats each kind
  // other than "numeric_range" as categories, so an unknown one must not get past this point.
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

// Replaces the constraints held before rather than adding to them; an empty "constraints" list is
// accepted and empties the set.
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
    // Positions count from zero, so a fault in the second entry is reported as constraint 1.
    const nb::dict constraint = constraint_of(position++, entry);
    // The drift check keys its counts by id, so a second constraint of the same id would overwrite
    // the count of the first.
    if (!ids.insert(to_utf8(constraint["id"])).second) {
      refuse_constraint(constraint["id"], "the id is repeated");
    }
    constraints.append(constraint);
  }
  self.attr("constraints") = constraints;
}

// Each set gets a list of its own, so one that was never filled can still be checked and yields no
// violations.
void init(Self self) { self.attr("constraints") = nb::list(); }

}  // namespace
}  // namespace corvane

CORVANE_MODULE(entity, m, "The data constraints of the drift check.") {
  using namespace corvane;
  m.loads({"decimal", "fractions", "json", "numbers", "numpy"});
  m.define_class("DataConstraintSet",
                 "Data constraints: the ranges or the values that each column may hold.")
      .method("__init__", "An empty set.", init)
      .method("from_json",
              "Replaces the constraints by those of a mapping {\"constraints\": [...]} or of its "
              "JSON text.",
              from_json, {"data"});
}
