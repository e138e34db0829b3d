// Reads the feature descriptions that LIME attaches to its weights, and L1-normalises weights.
#include <cmath>

#include "bind/bind.hpp"
#include "kernels/text/feature_expression.hpp"

namespace corvane {
namespace {

// The attributes that `init_expression` sets on an expression. `translate` and `text_form` read
// them back by the same spelling, so a renamed entry has to change there and in the keys that
// `parse_feature_expr` writes.
constexpr std::array<const char*, 5> expression_fields{
    "left_operand", "left_operator", "feature_name", "right_operator", "right_operand"};

// The class is fetched from the module by name at call time, so it must stay registered there as
// "Object".
nb::object new_object() { return this_module().attr("Object")(); }

/// A parse result answers a lookup by name; a mapping answers it through `get`.
nb::object looked_up(Any parse_result, const char* name) {
  // `get` is tried first because a dict does not offer its keys as attributes. A piece missing on
  // either route comes back as None, which `translate` reads as "no left side".
  if (has_attribute(parse_result, "get")) return parse_result.attr("get")(name);
  return attribute_or(parse_result, name, nb::none());
}

void init_expression(Self self, Any parse_result) {
  for (const char* field : expression_fields) {
    nb::object value = looked_up(parse_result, field);
    // An absent name has nothing to strip: that fails, as the grammar never answers one.
    if (std::string_view(field) == "feature_name") value = value.attr("strip")();
    nb::setattr(self, field, value);
  }
}

bool is_one_of(Any operation, std::initializer_list<const char*> texts) {
  // None or another non-text value matches nothing instead of failing in the conversion, so
  // `translate` can report a missing right operator as invalid.
  if (!nb::isinstance<nb::str>(operation)) return false;
  const std::string text = to_utf8(operation);
  for (const char* candidate : texts) {
    if (text == candidate) return true;
  }
  return false;
}

[[noreturn]] void invalid_operator(Any operation) {
  raise(PyExc_Exception,
        "An invalid operator was found in the feature importance expression for {}", operation);
}

// Turns the comparison into bounds on the feature. "1 < age <= 5" gives min 1 with min_inclusive
// false and max 5 with max_inclusive true; "age > 3" sets only the min pair. A bound that does not
// apply is left off the range altogether, so readers must test for the attribute, not for None.
nb::tuple translate(Self self) {
  const nb::object left = self.attr("left_operator");
  const nb::object right = self.attr("right_operator");
  // With the operand on the left, "<" and "<=" make it a lower bound; ">" and ">=" are refused on
  // this side. Both operators are checked before the range is built.
  if (!left.is_none() && !is_one_of(left, {"<", "<="})) invalid_operator(left);
  if (!is_one_of(right, {"<", "<=", ">", ">="})) invalid_operator(right);
  const nb::object range = new_object();
  if (!left.is_none()) {
    range.attr("min") = self.attr("left_operand");
    range.attr("min_inclusive") = is_one_of(left, {"<="});
  }
  if (is_one_of(right, {">", ">="})) {
    range.attr("min") = self.attr("right_operand");
    range.attr("min_inclusive") = is_one_of(right, {">="});
  } else {
    range.attr("max") = self.attr("right_operand");
    range.attr("max_inclusive") = is_one_of(right, {"<="});
  }
  return nb::make_tuple(self.attr("feature_name"), range);
}

/// The fields as a mapping, the right operand before the right operator.
nb::str text_form(Self self) {
  nb::dict fields;
  for (const char* field :
       {"left_operand", "left_operator", "feature_name", "right_operand", "right_operator"}) {
    fields[field] = self.attr(field);
  }
  return nb::repr(fields);
}

/// The description of a weighted feature, which is text of any kind.
nb::object described(Any value, const char* parameter, const char* where) {
  // `where` completes the expected type in the message: " at item 0" yields "expected str at item
  // 0", and an empty text yields plain "expected str".
  if (!nb::isinstance<nb::str>(value)) {
    raise(PyExc_TypeError, "Argument '{}' has incorrect type (expected str{}, got {})", parameter,
          where, kind_name(value));
  }
  return nb::borrow(value);
}

nb::object parse_feature_expr(Self /*cls*/, Text value) {
  described(value, "value", "");
  const std::optional<kernels::Comparison> comparison = kernels::parse_comparison(to_utf8(value));
  if (!comparison) {
    raise(PyExc_Exception, "An error occurred while computing feature importance for {}", value);
  }
  nb::dict found;
  // The left side is stored only as a pair. For a one-sided comparison both keys stay out of the
  // dict, and the constructor's lookup turns them into None.
  if (comparison->left_operand && comparison->left_operator) {
    found["left_operand"] = *comparison->left_operand;
    found["left_operator"] = *comparison->left_operator;
  }
  found["feature_name"] = comparison->feature_name;
  found["right_operator"] = comparison->right_operator;
  found["right_operand"] = comparison->right_operand;
  return this_module().attr("RelationalExpr")(found);
}

// Reads a [description, weight] list in one of three ways. The categorical flag is tested first,
// so `discretize_continuous` matters only for features that are not categorical.
nb::object get_feature_object(Self cls, ExactList weighted_feature, Any is_categorical,
                              Any discretize_continuous) {
  const nb::object feature = new_object();
  feature.attr("weight") = weighted_feature[1];
  const nb::object description = weighted_feature[0];
  if (truthy(is_categorical)) {
    // Only the first "=" separates: a value such as "<=50K" holds more of them.
    const nb::object pieces = nb::str(description).attr("split")("=", 1);
    // "income=<=50K" splits into "income" and "<=50K". A description without "=" yields a single
    // piece, and reading the second one then raises an error.
    feature.attr("feature_name") = pieces[0].attr("strip")();
    // Unlike the name, the value keeps its surrounding spaces.
    feature.attr("feature_value") = pieces[1];
  } else if (!truthy(discretize_continuous)) {
    feature.attr("feature_name") = description.attr("strip")();
  } else {
    const nb::object expression = described(description, "weighted_feature", " at item 0");
    const auto [name, range] = unpack<2>(parse_feature_expr(cls, expression).attr("translate")());
    feature.attr("feature_name") = name;
    feature.attr("feature_range") = range;
  }
  return feature;
}

// Scales the weights so that their absolute values add up to 1, up to rounding, with signs kept:
// 2, -1 and 1 have the total 4 and become 0.5, -0.25 and 0.25. The total needs a full pass before
// any result can be written, hence the two vectors. The answer is a new list of tuples; an empty
// input gives an empty list.
nb::list normalize_feature_weights(Self /*cls*/, ExactList weighted_features) {
  std::vector<nb::object> descriptions;
  std::vector<double> weights;
  for (const nb::object& entry : elements(weighted_features)) {
    descriptions.push_back(entry[0]);
    weights.push_back(to_double(entry[1]));
  }
  double total = 0.0;
  for (const double weight : weights) total += std::fabs(weight);
  // A zero sum gives infinity and NaN weights, never a failure; callers refuse that case first.
  const double normaliser = 1.0 / total;
  nb::list normalised;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Multiplying by the reciprocal rounds twice, so the last digit can differ from that of a
    // direct division by the total.
    normalised.append(nb::make_tuple(descriptions[i], weights[i] * normaliser));
  }
  return normalised;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(jovrick, m, "Parser of LIME feature descriptions and normaliser of their weights.") {
  using namespace corvane;
  // `new_object` and `parse_feature_expr` look up "Object" and "RelationalExpr" by these exact
  // names, so renaming a class here breaks parsing at run time, not at compile time.
  m.define_class("Object", "An attribute holder for parsed features and their ranges.");
  m.define_class("RelationalExpr", "One parsed comparison of a feature with numbers.")
      .attribute("LT", "<")
      .attribute("LTE", "<=")
      .attribute("GT", ">")
      .attribute("GTE", ">=")
      .method("__init__", "Reads the named pieces of a parse result.", init_expression,
              {"parse_result"})
      .method("translate", "The feature name and the range of values that the comparison admits.",
              translate)
      .method("__repr__", "The fields as a mapping.", text_form)
      .method("__str__", "The fields as a mapping.", text_form);
  m.define_class("Jovrick", "Reads LIME feature descriptions; its operations are class methods.")
      .class_method("get_feature_object", "One weighted feature description as a feature object.",
                    get_feature_object,
                    {"weighted_feature", "is_categorical", "discretize_continuous"})
      .class_method("parse_feature_expr", "A comparison text as a RelationalExpr.",
                    parse_feature_expr, {"value"})
      .class_method("normalize_feature_weights",
                    "The weighted features with their weights divided by the sum of their sizes.",
                    normalize_feature_weights, {"weighted_features"});
}
