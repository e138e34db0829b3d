/*
 * Turns a configuration and a row's cells into what a LIME explanation needs, and the outcome into
 * a dumped response. `probability_vector` brings a cell to a list or none, the two forms that
 * `max_positions` tells apart before it matches each value against `largest`. `answer_of` sends a
 * failure through `error_explanation`, so that both outcomes are dumped by the same schema. No
 * state is kept between calls.
 */
#include "support/lime/explainer.hpp"

#include "support/explainers/explainer.hpp"
#include "support/plain/values.hpp"

namespace corvane::lime {
namespace {

nb::object entity(const char* name) {
  return imported("corvane.metrics.explainability.entity.drammock", name);
}

}  // namespace

bool supports(Self self, const char* input_type) {
  return explainers::supports(self, input_type, "LIME", explainers::Problems::any);
}

nb::object single_feature(Any config) {
  const nb::object features = config.attr("features");
  // Refuses an empty list as well as a longer one, so index 0 below exists.
  if (nb::len(features) != 1) {
    raise(PyExc_ValueError,
          "There are more than one feature column. Please provide only one feature column.");
  }
  return features[0];
}

nb::object parameter_block(Any config) {
  return explainers::parameter_block(config, nb::str("lime"));
}

nb::object count_or(Any value, std::int64_t fallback) {
  // Emptiness is judged before conversion: 0 and None take the fallback, while -500.7 is truncated
  // to -500 and gives 500.
  if (!truthy(value)) return nb::int_(fallback);
  return builtin("abs")(builtin("int")(value));
}

nb::object meta_values(Any config, Any data_row) {
  const nb::object fields = config.attr("meta_fields");
  if (!truthy(fields)) return nb::none();
  nb::list row;
  for (const nb::object& field : elements(fields)) row.append(data_row[field]);
  return imported("pandas", "DataFrame")(list_of({row}), "columns"_a = builtin("list")(fields));
}

nb::object probability_vector(Any cell) {
  if (cell.is_none()) return nb::none();
  const nb::object values =
      nb::isinstance<nb::str>(cell) ? imported("json", "loads")(cell) : nb::borrow(cell);
  nb::list vector;
  for (const nb::object& value : elements(values)) vector.append(value);
  // An empty list becomes none too, so `max_positions` refuses it with the same message as an
  // empty cell.
  return nb::len(vector) == 0 ? nb::object(nb::none()) : nb::object(vector);
}

nb::object largest(Any values) {
  const std::vector<nb::object> all = elements(values);
  if (all.empty()) raise(PyExc_ValueError, "the probabilities hold no value");
  nb::object maximum = all.front();
  for (const nb::object& value : all) {
    if (truthy(compare(value, Py_GT, maximum))) maximum = value;
  }
  return maximum;
}

nb::list max_positions(Any probabilities) {
  if (probabilities.is_none()) raise(PyExc_ValueError, "the row has no probabilities");
  const nb::object maximum = largest(probabilities);
  // A second pass collects ties, which a single search for the maximum would miss: [0.4, 0.4, 0.2]
  // gives positions 0 and 1.
  nb::list positions;
  std::size_t position = 0;
  for (const nb::object& value : elements(probabilities)) {
    if (equals(value, maximum)) positions.append(position);
    ++position;
  }
  return positions;
}

nb::object rounded_probability(Any value) {
  const plain::Scalar scalar = plain::numpy_scalar(value);
  // A long double is rounded as the double nearest to it: the answer is a double anyway.
  const nb::object held = scalar.holding == plain::Holding::wide_real
                              ? nb::object(nb::float_(to_double(value)))
                              : scalar.value;
  return nb::float_(to_double(builtin("round")(held, 2)));
}

nb::list row_columns(Any config) {
  nb::list columns;
  // Keeps the first place of a repeated name: feature "text", prediction "label", no probability
  // column and meta fields "text" and "id" give text, label, id.
  const auto add = [&columns](Any name) {
    if (!name.is_none() && !contains(columns, name)) columns.append(name);
  };
  for (const nb::object& name : elements(config.attr("features"))) add(name);
  add(config.attr("prediction_column"));
  add(config.attr("probability_column"));
  const nb::object meta = config.attr("meta_fields");
  if (truthy(meta)) {
    for (const nb::object& name : elements(meta)) add(name);
  }
  return columns;
}

nb::object with_column(Any frame, Any column, Any values) {
  nb::dict columns;
  for (const nb::object& name : elements(frame.attr("columns"))) {
    // The new values carry the frame's own index because pandas aligns a Series by label. With
    // default labels 0, 1, ... a row labelled 7 would find no match and hold NaN. Only existing
    // columns are walked, so a name that the frame lacks adds nothing.
    columns[name] = equals(name, column)
                        ? imported("pandas", "Series")(values, "index"_a = frame.attr("index"))
                        : nb::object(frame[name]);
  }
  return imported("pandas", "DataFrame")(columns, "index"_a = frame.attr("index"),
                                         "columns"_a = frame.attr("columns"));
}

nb::object error_explanation(Any error) {
  return entity("LimeExplanation")(
      "error"_a = explainers::row_error(
          error, "There was an error while computing the explanation. ", "LIME"));
}

nb::object answer_of(const char* schema, const std::function<nb::object()>& explain) {
  // Only `explain` is guarded: an error raised while the schema dumps the answer reaches the
  // caller.
  const nb::object explanation =
      try_except([&] { return explain(); }, [](Any error) { return error_explanation(error); });
  return entity(schema)().attr("dump")(explanation);
}

}  // namespace corvane::lime
