#include "support/spark/membership.hpp"

#include <algorithm>
#include <utility>

#include "support/spark/ansi.hpp"
#include "support/spark/comparison.hpp"
#include "support/spark/number_column.hpp"

namespace corvane {
namespace {

/// The kind by which a value is grouped: its literal's, except that a decimal without a fraction
/// is a kind of its own type. Outside ANSI mode Spark reads text compared with such a decimal as a
/// decimal of the value's type, which reads digits of every script, and text compared with any
/// other decimal as a double, which does not.
nb::object group_kind(const Plain& plain) {
  if (!kind_is(plain.kind, "decimal")) return plain.kind;
  nb::object type = decimal_type(plain.value);
  if (type.is_none() || to_integer(plain.value.attr("as_tuple")().attr("exponent")) < 0) {
    return plain.kind;
  }
  return type;
}

nb::object balanced(const std::vector<nb::object>& tests, std::size_t first, std::size_t end) {
  if (end - first == 1) return tests[first];
  const std::size_t middle = first + (end - first) / 2;
  return balanced(tests, first, middle) | balanced(tests, middle, end);
}

}  // namespace

nb::object any_of(const std::vector<nb::object>& tests) { return balanced(tests, 0, tests.size()); }

const nb::object& Membership::type() {
  if (!type_.is_valid()) type_ = df_.attr("schema")[name_].attr("dataType");
  return type_;
}

Place Membership::place(Any given) {
  return {type(), nb::borrow(name_), nb::borrow(given), setting_};
}

void Membership::add_value(Any value, std::size_t position) {
  column();
  const Plain plain = plain_value(value);
  if (plain.kind.is_none()) return;
  if (!texts_.note(name_, plain.value).is_none()) {
    waiting_.push_back({nb::borrow(value), position});
    return;
  }
  add_plain(as_compared(place(value), plain), position, value);
}

void Membership::read_texts() {
  for (const Text& text : std::exchange(waiting_, {})) {
    const Plain plain = plain_value(text.text);
    texts_.value_for(name_, plain.value, setting_);
    add_plain(as_compared(place(text.text), plain), text.position, text.text);
  }
}

void Membership::add_plain(Plain plain, std::size_t position, Any given) {
  if (plain.value.is_none()) {
    // A time that no cell holds adds no member, but is refused where a text column spells no
    // value of its kind, as every value of that kind is.
    Casts casts;
    if (!plain.kind.is_none()) compared_column(plain.kind, given, casts);
    return;
  }
  const nb::object literal = literal_of(plain);
  const nb::object kind = group_kind(plain);
  auto group = std::find_if(groups_.begin(), groups_.end(),
                            [&](const Group& known) { return equals(known.kind, kind); });
  if (group == groups_.end()) {
    group = groups_.insert(groups_.end(), {kind, nb::list(), position, nb::borrow(given)});
  }
  group->literals.append(literal);
  group->last = position;
}

void Membership::add_condition(nb::object test, std::size_t position) {
  conditions_.push_back({std::move(test), position});
}

nb::object Membership::compared_column(Any kind, Any given, Casts& casts) {
  nb::object column = column_.get();
  if (holds_text(type()) && !kind_is(kind, "string")) {
    casts = comparison_casts(type(), kind);
    if (casts.column.is_none()) return column;
    unread_.note(name_, casts.column, given, setting_);
    return column.attr("try_cast")(casts.column);
  }
  if (!read_setting_) {
    read_setting_ = true;
    column_type_ = ansi_mode(df_) ? nb::none() : type();
  }
  casts = column_type_.is_none() ? Casts{} : comparison_casts(column_type_, kind);
  if (!casts.column.is_none()) column = column.attr("cast")(casts.column);
  return column;
}

void Membership::add_range(Any low, Any high, std::size_t position) {
  nb::list bounds;
  nb::object kind = nb::str("string");
  nb::object given = nb::none();
  for (const Any bound : {low, high}) {
    Plain plain = plain_value(bound);
    if (meets_truth_or_number(plain.kind) && truth_and_number(type(), plain.kind)) {
      raise(PyExc_ValueError,
            "the range [{!r}, {!r}] cannot be compared with the column {!r}: Spark orders no truth "
            "value among numbers",
            low, high, name_);
    }
    if (!texts_.note(name_, plain.value).is_none()) texts_.value_for(name_, plain.value, setting_);
    plain = as_bound(place(bound), plain);
    if (plain.value.is_none()) {
      bounds.append(nb::none());
      continue;
    }
    bounds.append(literal_of(plain));
    // A text column reads its cells as the bounds' kind; as a double where the two differ.
    if (!kind_is(plain.kind, "string") && nb::isinstance<nb::str>(plain.kind)) {
      kind = kind_is(kind, "string") || equals(kind, plain.kind) ? plain.kind : nb::str("double");
      given = nb::borrow(bound);
    }
  }
  nb::object column = column_.get();
  if (holds_text(type()) && !kind_is(kind, "string")) {
    const nb::object read_as = is_number(kind) && !kind_is(kind, "int") && !kind_is(kind, "bigint")
                                   ? nb::object(nb::str("double"))
                                   : kind;
    unread_.note(name_, read_as, given, setting_);
    column = column.attr("try_cast")(read_as);
  }
  add_condition(column.attr("between")(bounds[0], bounds[1]), position);
}

nb::object Membership::set_test(const Group& group) {
  Casts casts;
  // One value is tested as the comparison itself, which needs no setting.
  if (nb::len(group.literals) == 1 && !holds_text(type())) {
    return compare(column_.get(), Py_EQ, group.literals[0]);
  }
  const nb::object column = compared_column(group.kind, group.first, casts);
  if (casts.values.is_none()) return column.attr("isin")(*group.literals);
  nb::list literals;
  for (const Any literal : group.literals) literals.append(literal.attr("cast")(casts.values));
  return column.attr("isin")(*literals);
}

nb::object Membership::test() {
  read_texts();
  std::vector<Condition> tests = conditions_;
  for (const Group& group : groups_) tests.push_back({set_test(group), group.last});
  unread_.refuse();
  if (tests.empty()) return spark::function("lit")(false);
  std::stable_sort(tests.begin(), tests.end(),
                   [](const Condition& a, const Condition& b) { return a.last > b.last; });
  std::vector<nb::object> ordered;
  ordered.reserve(tests.size());
  for (Condition& test : tests) ordered.push_back(std::move(test.test));
  return any_of(ordered);
}

nb::object Membership::marker() {
  read_texts();
  if (conditions_.empty() && groups_.empty()) {
    unread_.refuse();
    return spark::function("lit")(0);
  }
  return spark::function("when")(test(), 1).attr("otherwise")(0);
}

}  // namespace corvane
