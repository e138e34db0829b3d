// SQL filter text: conditions on categorical values and numeric ranges, and their combination.
//
// Names and values are quoted, never pasted, so a value can only ever be compared with.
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
  const bool valid = nb::isinstance<nb::str>(connector) && one_of(connectors, connector.attr("lower")());
  if (!valid) raise(PyExc_ValueError, "{} must be 'and' or 'or', not {!r}", parameter, connector);
}

void require_comparison(Any operation) {
  static constexpr std::array<std::string_view, 7> comparisons{"=", "!=", "<>", "<",
                                                               "<=", ">", ">="};
  if (!one_of(comparisons, operation)) raise(PyExc_ValueError, "operator must be a comparison such as '=', not {!r}", operation);
}

std::string column(Any name) { return kernels::quoted_identifier(to_utf8(name)); }

/// A value as text: text as it is, numbers in their shortest exact decimal form.
std::string literal(Any value) { return kernels::quoted_literal(text_of(value)); }

std::string bound(Any value) {
  const bool number = (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) &&
                      !PyBool_Check(value.ptr());
  if (!number || (PyFloat_Check(value.ptr()) && !std::isfinite(to_double(value)))) {
    raise(PyExc_TypeError, "a range bound must be a finite number, not {!r}", value);
  }
  return text_of(value);
}

std::string joined(const std::vector<std::string>& conditions, Any connector) {
  const std::string separator = " " + to_utf8(connector) + " ";
  std::string text;
  for (const std::string& condition : conditions) {
    if (!text.empty()) text += separator;
    text += condition;
  }
  return text;
}

std::string get_cat_filter_query(Self /*cls*/, ExactStr col_name, ExactStr operation,
                                 ExactList values, ExactStr concat_operator) {
  require_comparison(operation);
  require_connector("concat_operator", concat_operator);
  if (values.is_none()) raise(PyExc_TypeError, "values must be a list, not None");
  std::vector<std::string> conditions;
  for (const nb::object& value : elements(values)) {
    conditions.push_back(column(col_name) + " " + to_utf8(operation) + " " + literal(value));
  }
  return joined(conditions, concat_operator);
}

std::string get_num_filter_query(Self /*cls*/, ExactStr col_name, ExactList ranges, Any include,
                                 ExactStr concat_operator) {
  require_connector("concat_operator", concat_operator);
  if (ranges.is_none()) raise(PyExc_TypeError, "ranges must be a list, not None");
  const bool inside = truthy(include);
  const std::string name = column(col_name);
  std::vector<std::string> conditions;
  for (const nb::object& range : elements(ranges)) {
    const std::string low = bound(range[0]);
    const std::string high = bound(range[1]);
    conditions.push_back(inside ? "(" + name + " >= " + low + " and " + name + " <= " + high + ")"
                                : "(" + name + " < " + low + " or " + name + " > " + high + ")");
  }
  return joined(conditions, concat_operator);
}

std::string concat_query(Self /*cls*/, ExactStr query1, ExactStr operation, ExactStr query2) {
  require_connector("operator", operation);
  return "(" + text_of(query1) + ") " + to_utf8(operation) + " (" + text_of(query2) + ")";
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
