// SQL filter text: conditions on categorical values and numeric ranges, and their combination.
#include <algorithm>
#include <array>
#include <cmath>

#include "bind/bind.hpp"
#include "kernels/text/sql.hpp"

namespace corvane {
namespace {

template <std::size_t Count>
bool one_of(const std::array<std::string_view, Count>& words, Any word) {
  return nb::isinstance<nb::str>(word) && std::ranges::find(words, to_utf8(word)) != words.end();
}

void require_connector(const char* parameter, Any connector) {
  static constexpr std::array<std::string_view, 2> connectors{"and", "or"};
  const bool valid =
      nb::isinstance<nb::str>(connector) && one_of(connectors, connector.attr("lower")());
  if (!valid) raise(PyExc_ValueError, "{} must be 'and' or 'or', not {!r}", parameter, connector);
}

void require_comparison(Any operation) {
  static constexpr std::array<std::string_view, 7> comparisons{"=",  "!=", "<>", "<",
                                                               "<=", ">",  ">="};
  if (!one_of(comparisons, operation)) {
    raise(PyExc_ValueError, "operator must be a comparison such as '=', not {!r}", operation);
  }
}

/// Whether `value` is a NumPy floating-point scalar of any width. NumPy is imported already
/// wherever one exists, so this module never imports it.
bool is_numpy_floating(Any value) {
  const nb::object numpy = builtin("__import__")("sys").attr("modules").attr("get")("numpy");
  return !numpy.is_none() && is_instance(value, numpy.attr("floating"));
}

/// A floating-point bound of any width, as the shortest text that reads back to the value it holds:
/// the double's form where a double holds it exactly (every width up to 64 bits), else NumPy's own
/// round-trip form of the wider value.
std::string floating_bound(Any value) {
  const nb::object as_double = builtin("float")(value);
  if (!std::isfinite(to_double(as_double))) {
    raise(PyExc_TypeError, "a range bound must be a finite number, not {!r}", value);
  }
  return text_of(equals(as_double, value) ? builtin("repr")(as_double) : builtin("str")(value));
}

std::string bound(Any value) {
  if (is_whole_number(value)) return text_of(value);
  if (PyFloat_Check(value.ptr()) != 0 || is_numpy_floating(value)) return floating_bound(value);
  raise(PyExc_TypeError, "a range bound must be a finite number, not {!r}", value);
}

std::string get_cat_filter_query(Self /*cls*/, Text col_name, Text operation, ExactList values,
                                 Text concat_operator) {
  require_comparison(operation);
  require_connector("concat_operator", concat_operator);
  if (values.is_none()) raise(PyExc_TypeError, "values must be a list, not None");
  const std::string name = to_utf8(col_name);
  std::vector<std::string> conditions;
  for (const nb::object& value : elements(values)) {
    // Numbers are quoted like text, in their shortest exact decimal form.
    conditions.push_back(kernels::comparison(name, to_utf8(operation), text_of(value)));
  }
  return kernels::joined(conditions, to_utf8(concat_operator));
}

std::string get_num_filter_query(Self /*cls*/, Text col_name, ExactList ranges, Any include,
                                 Text concat_operator) {
  require_connector("concat_operator", concat_operator);
  if (ranges.is_none()) raise(PyExc_TypeError, "ranges must be a list, not None");
  const bool inside = truthy(include);
  const std::string name = to_utf8(col_name);
  std::vector<std::string> conditions;
  for (const nb::object& range : elements(ranges)) {
    conditions.push_back(kernels::range_condition(name, bound(range[0]), bound(range[1]), inside));
  }
  return kernels::joined(conditions, to_utf8(concat_operator));
}

std::string concat_query(Self /*cls*/, Text query1, Text operation, Text query2) {
  require_connector("operator", operation);
  return kernels::joined({"(" + text_of(query1) + ")", "(" + text_of(query2) + ")"},
                         to_utf8(operation));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(quelbrin, m, "SQL condition text for Spark SQL filters.") {
  using namespace corvane;
  m.define_class("Quelbrin", "Builders of SQL condition text, as class methods.")
      .class_method("get_cat_filter_query", "Compares a column with each of the values.",
                    get_cat_filter_query,
                    {"col_name", "operator", "values", {"concat_operator", "or"}})
      .class_method("get_num_filter_query", "Keeps, or drops, the rows in any of the ranges.",
                    get_num_filter_query,
                    {"col_name", "ranges", {"include", true}, {"concat_operator", "or"}})
      .class_method("concat_query", "Joins two conditions with a connector.", concat_query,
                    {"query1", "operator", "query2"});
}
