/*
 * Quotes names for Spark's parser and carries a frame through stages under substitute names. The
 * `PlainFrame` constructor records caller's name to working name and the reverse; `output` extends
 * only the reverse map, from which `restored` builds its projection. So `output` must run before
 * `restored`. Where no name needs replacing, both maps stay empty and names and results pass
 * through unchanged.
 */
#include "support/spark/literal_names.hpp"

#include "kernels/text/sql.hpp"

namespace corvane {

nb::str spark_quoted(Any name) {
  if (!nb::isinstance<nb::str>(name)) {
    raise(PyExc_TypeError, "a column name must be text, not {!r}", name);
  }
  const std::string quoted = kernels::quoted_identifier(to_utf8(name));
  return nb::str(quoted.data(), quoted.size());
}

const nb::object& FrameColumn::get() {
  if (!column_.is_valid()) column_ = df_[spark_quoted(name_)];
  return column_;
}

nb::object column_named(Any df, Any name) {
  return nb::isinstance<nb::str>(name) ? nb::object(df[spark_quoted(name)]) : nb::object(df[name]);
}

namespace {

/// A name that Spark's path parser reads as that one name.
bool plain(Any name) {
  const std::string text = to_utf8(name);
  return text.find_first_of(".`") == std::string::npos;
}

}  // namespace

PlainFrame::PlainFrame(Any frame) : frame_(nb::borrow(frame)) {
  const std::vector<nb::object> names = elements(frame.attr("columns"));
  for (const nb::object& name : names) renamed_ = renamed_ || !plain(name);
  if (!renamed_) return;
  nb::list columns;
  for (const nb::object& name : names) {
    const nb::str working = formatted("_column_{}", nb::len(working_));
    columns.append(frame[spark_quoted(name)].attr("alias")(working));
    working_[name] = working;
    restored_[working] = name;
  }
  frame_ = frame.attr("select")(*columns);
}

nb::object PlainFrame::input(Any name) const {
  return renamed_ && contains(working_, name) ? nb::object(working_[name]) : nb::borrow(name);
}

nb::object PlainFrame::output(Any name) {
  if (!renamed_) return nb::borrow(name);
  // As the stages themselves refuse it.
  if (contains(working_, name)) raise(PyExc_ValueError, "Output column {} already exists.", name);
  // Numbering continues after the frame's own columns: with `_column_0` and `_column_1` taken, the
  // first output becomes `_column_2`.
  nb::str working = formatted("_column_{}", nb::len(restored_));
  restored_[working] = name;
  return working;
}

nb::object PlainFrame::restored(Any result) const {
  if (!renamed_) return nb::borrow(result);
  nb::list columns;
  // The dictionary iterates in insertion order, and a column of `result` that it does not hold is
  // dropped here.
  for (const auto& [working, name] : items(restored_)) {
    columns.append(result[working].attr("alias")(name));
  }
  return result.attr("select")(*columns);
}

nb::object replaced_last(Any df, Any name, const char* working, Any value) {
  const nb::object named = value.attr("alias")(name);
  nb::list columns;
  bool placed = false;
  for (const nb::object& column : elements(df.attr("columns"))) {
    // Tested before the working name, so if both names are equal the old column goes and the value
    // lands last. With columns p, w, a, name p and working w, the result is the value as p, then
    // a.
    if (equals(column, name)) continue;
    if (equals(column, nb::str(working))) {
      columns.append(named);
      placed = true;
    } else {
      columns.append(spark_quoted(column));
    }
  }
  if (!placed) columns.append(named);
  return df.attr("select")(*columns);
}

}  // namespace corvane
