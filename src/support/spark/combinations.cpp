#include "support/spark/combinations.hpp"

#include <algorithm>
#include <utility>

#include "support/spark/comparison.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/number_column.hpp"
#include "support/spark/python_values.hpp"

namespace corvane {

void Combinations::add_value(Any name, Any value) {
  if (value.is_none()) {
    holds_null_ = true;
    return;
  }
  const nb::object type = type_of(name);
  const Plain plain =
      as_compared({type, nb::borrow(name), nb::borrow(value), setting_}, plain_value(value));
  if (plain.value.is_none()) {
    holds_null_ = true;
    return;
  }
  Cell cell{nb::borrow(name), plain, nb::none(), nb::none(), nb::none(), Casts{}};
  // A text column meets a value of another kind as Spark reads its cells outside ANSI mode, a
  // cast that a conjunction makes.
  if (holds_text(type) && nb::isinstance<nb::str>(plain.kind) && !kind_is(plain.kind, "string")) {
    cell.casts = comparison_casts(type, plain.kind);
    if (!cell.casts.column.is_none()) unread_.note(name, cell.casts.column, value, setting_);
    cell.literal = literal_of(cell.plain);
    cells_.push_back(std::move(cell));
    return;
  }
  cell.row_value = exact_value(cell.plain.value);
  if (kind_is(cell.plain.kind, "decimal")) {
    cell.type = decimal_type(cell.plain.value);
  } else if ((kind_is(cell.plain.kind, "int") || kind_is(cell.plain.kind, "bigint")) &&
             is_decimal(name)) {
    cell.type = formatted("decimal({},0)", digits_of(cell.plain.value));
    cell.row_value = imported("decimal", "Decimal")(cell.plain.value);
  } else if (kind_is(cell.plain.kind, "string")) {
    // The frame's text compares as the column's, whose collation may be another than plain text's:
    // two columns of different collations are no comparison Spark can make.
    cell.type = is_type(type_of(name), "StringType") ? type_of(name).attr("simpleString")()
                                                     : cell.plain.kind;
  } else if (nb::isinstance<nb::str>(cell.plain.kind)) {
    cell.type = cell.plain.kind;
  }
  if (cell.type.is_none()) cell.literal = literal_of(cell.plain);
  cells_.push_back(std::move(cell));
}

void Combinations::close() {
  const std::vector<Cell> cells = std::exchange(cells_, {});
  if (std::exchange(holds_null_, false)) return;
  const bool atomic = std::all_of(cells.begin(), cells.end(),
                                  [](const Cell& cell) { return !cell.type.is_none(); });
  if (!atomic) {
    nb::object all_values;
    for (const Cell& cell : cells) {
      nb::object literal = cell.literal.is_none() ? literal_of(cell.plain) : cell.literal;
      nb::object column = column_named(df_, cell.name);
      if (!cell.casts.column.is_none()) column = column.attr("try_cast")(cell.casts.column);
      if (!cell.casts.values.is_none()) literal = literal.attr("cast")(cell.casts.values);
      const nb::object equal = compare(column, Py_EQ, literal);
      all_values = all_values.is_valid() ? all_values & equal : equal;
    }
    conjunctions_.push_back(all_values);
    return;
  }
  nb::list key;
  nb::list row;
  for (const Cell& cell : cells) key.append(cell.name);
  for (const Cell& cell : cells) {
    key.append(cell.type);
    row.append(cell.row_value);
  }
  auto signature = std::find_if(signatures_.begin(), signatures_.end(),
                                [&](const Signature& known) { return equals(known.key, key); });
  if (signature == signatures_.end()) {
    signature = signatures_.insert(signatures_.end(), {key, nb::list()});
  }
  signature->rows.append(nb::tuple(row));
}

void Combinations::add_tests(std::vector<nb::object>& tests) {
  unread_.refuse();
  for (const Signature& signature : signatures_) tests.push_back(existence_test(signature));
  tests.insert(tests.end(), conjunctions_.begin(), conjunctions_.end());
}

nb::object Combinations::type_of(Any name) {
  if (!schema_.is_valid()) schema_ = df_.attr("schema");
  return schema_[name].attr("dataType");
}

bool Combinations::is_decimal(Any name) { return is_type(type_of(name), "DecimalType"); }

nb::object Combinations::existence_test(const Signature& signature) {
  const std::size_t count = nb::len(signature.key) / 2;
  // An outer reference names a column of the inner frame rather than the row's where both have
  // it, in any case, so the frame's columns bear names that none of the row's columns bears.
  nb::set taken;
  for (const Any column : df_.attr("columns")) taken.add(column.attr("lower")());
  nb::str prefix("_g");
  const auto clashes = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      if (contains(taken, formatted("{}{}", prefix, i))) return true;
    }
    return false;
  };
  while (clashes()) prefix = formatted("_{}", prefix);
  nb::list schema;
  nb::object holds;
  for (std::size_t i = 0; i < count; ++i) {
    const nb::str working = formatted("{}{}", prefix, i);
    schema.append(formatted("{} {}", working, signature.key[count + i]));
    const nb::object equal =
        compare(spark::function("col")(spark_quoted(signature.key[i])).attr("outer")(), Py_EQ,
                spark::function("col")(working));
    holds = holds.is_valid() ? holds & equal : equal;
  }
  // The combinations are few beside the rows, and Spark cannot size a frame made from a list.
  const nb::object frame =
      df_.attr("sparkSession")
          .attr("createDataFrame")(signature.rows, nb::str(", ").attr("join")(schema),
                                   "verifySchema"_a = false);
  return spark::function("broadcast")(frame).attr("where")(holds).attr("exists")();
}

}  // namespace corvane
