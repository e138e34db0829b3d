// Data preparation of the prototype explainer: categorical codes, missing values, response form.
//
// The prototype search computes with numbers, so each categorical column gets one label encoder,
// learned on the training data and reused for every transaction and for decoding the prototypes.
// The functions that change a frame change the very frame they are given and answer it.
#include "bind/bind.hpp"
#include "support/frames.hpp"

namespace corvane {
namespace {

/// A column of the frame. Each assignment to a frame comes in a statement of its own, after every
/// column read for it is released: pandas takes an assignment made while views of the frame are
/// alive for one made through a chain of views, and warns.
nb::object column(Any df, Any name) { return df[name]; }

nb::object convert_to_pandas(Any df) { return collected(df); }

/// A mapping that creates an unfitted encoder for a name it does not hold yet.
nb::object new_encoder_mapping() {
  return imported("collections", "defaultdict")(imported("sklearn.preprocessing", "LabelEncoder"));
}

nb::tuple get_encoded_df(Any cat_cols, Any df) {
  nb::object mapping = new_encoder_mapping();
  if (!truthy(cat_cols) || to_integer(builtin("len")(cat_cols)) == 0) {
    return nb::make_tuple(df, mapping);
  }
  for (const nb::object& name : elements(cat_cols)) {
    const nb::object encoder = mapping[name];
    const nb::object codes = encoder.attr("fit_transform")(column(df, name));
    assign(df, name, codes);
  }
  return nb::make_tuple(df, mapping);
}

nb::object get_tranformed_df(Any df, Any di, ExactList cat_cols) {
  if (cat_cols.is_none() || to_integer(builtin("len")(cat_cols)) == 0) return nb::borrow(df);
  for (const nb::object& name : elements(cat_cols)) {
    const nb::object encoder = di[name];
    const nb::object codes = encoder.attr("transform")(column(df, name));
    assign(df, name, codes);
  }
  return nb::borrow(df);
}

nb::object get_decoded_df(Any df, Any di, ExactList cat_cols) {
  for (const nb::object& name : elements(cat_cols)) {
    if (!contains(builtin("list")(df.attr("columns")), name)) continue;
    const nb::object encoder = di[name];
    const nb::object values =
        encoder.attr("inverse_transform")(column(df, name).attr("astype")("int"));
    assign(df, name, values);
  }
  return nb::borrow(df);
}

/// `column` with its missing values replaced by `value`. An object column stays one: pandas' own
/// fill guesses a narrower type for what it leaves, warns that this guess is going away, and would
/// answer otherwise once it has.
nb::object filled_with(Any column, Any value) {
  if (!equals(column.attr("dtype"), builtin("object"))) return column.attr("fillna")(value);
  const nb::object np = imported("numpy");
  const nb::object values = column.attr("to_numpy")("dtype"_a = "object", "copy"_a = true);
  // Through an array of one cell, so that a value which is itself a sequence fills one cell.
  const nb::object filler = np.attr("empty")(1, "dtype"_a = "object");
  filler[nb::int_(0)] = value;
  values[column.attr("isna")().attr("to_numpy")()] = filler;
  return imported("pandas", "Series")(values, "index"_a = column.attr("index"),
                                      "name"_a = column.attr("name"), "dtype"_a = "object");
}

/// Categorical columns take their most frequent value, the other listed features their mean. A
/// column of numbers is filled as doubles, whatever kind of number it held.
nb::object replace_nans(Any df, Any feature_columns, Any categorical_columns) {
  const nb::object missing = df.attr("isna")().attr("sum")().attr("sum")();
  if (!truthy(compare(missing, Py_GT, nb::int_(0)))) return nb::borrow(df);
  for (const nb::object& name : elements(builtin("list")(df.attr("columns")))) {
    nb::object filled;
    if (contains(categorical_columns, name)) {
      const nb::object mode = column(df, name).attr("mode")();
      if (to_integer(builtin("len")(mode)) > 0) {
        filled = filled_with(column(df, name), mode.attr("iloc")[0]);
      }
    } else if (contains(feature_columns, name)) {
      nb::object values = column(df, name);
      if (holds_reals(values.attr("dtype"))) values = as_doubles(values);
      filled = values.attr("fillna")(values.attr("mean")());
    }
    if (filled.is_valid()) df[name] = filled;
  }
  return nb::borrow(df);
}

nb::object transform_protdash_output(Any df, Any response_type) {
  if (nb::isinstance<nb::str>(response_type) && equals(response_type, nb::str("dataframe"))) {
    return nb::borrow(df);
  }
  nb::dict form;
  form["fields"] = builtin("list")(df.attr("columns"));
  form["values"] = df.attr("values");
  return form;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(tolvish, m, "Encoding, missing values and output form of the prototype explainer.") {
  using namespace corvane;
  m.define_enum("ProtodashResponseType", "Supported explanation types",
                {{"DATAFRAME", "dataframe"}, {"ARRAY", "array"}});
  m.function("convert_to_pandas", "The data as a pandas frame; a Spark frame is collected.",
             convert_to_pandas, {positional_only("df")});
  m.function("get_encoded_df",
             "Encodes each categorical column with a new label encoder; answers (df, encoders).",
             get_encoded_df, {"cat_cols", "df"});
  m.function("get_tranformed_df", "Replaces each listed column by its learned codes.",
             get_tranformed_df, {"df", "di", "cat_cols"});
  m.function("get_decoded_df", "Turns the codes of each listed column back into its values.",
             get_decoded_df, {"df", "di", "cat_cols"});
  m.function("replace_nans",
             "Fills missing values in place: categorical columns with their most frequent value, "
             "the other features with their mean.",
             replace_nans, {"df", "feature_columns", "categorical_columns"});
  m.function("transform_protdash_output",
             "The frame itself for \"dataframe\", otherwise {\"fields\", \"values\"}.",
             transform_protdash_output, {"df", {"response_type", nb::none()}});
}
