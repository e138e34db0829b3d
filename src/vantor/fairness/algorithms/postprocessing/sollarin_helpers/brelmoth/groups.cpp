// The protected attribute in the solver's form, and the number of groups that form holds.
//
// Group values are one-hot encoded in the alphabetical order of their text. The fit answers the
// encoding as a plain mapping, so that new data is later encoded by one literal map column, with
// no Spark job and the very positions of the fit.
#include "routines.hpp"

namespace corvane::brelmoth {
namespace {

std::pair<nb::object, nb::object> replicate_cols(Any dfa, Any colname) {
  const nb::object colname_rep = suffixed(colname, "_rep");
  return {assembled(dfa, list_of({colname, colname}), colname_rep), colname_rep};
}

/// The encoding of each group value: `A_name` maps positions to values and `ohe_colname` the same
/// positions to one-hot lists.
nb::object encoding_of(Any frame, Any A_name, Any ohe_colname) {
  const nb::object codes_column = column_named(frame, ohe_colname);
  const nb::object grouped =
      frame.attr("groupBy")(column_named(frame, A_name))
          .attr("agg")(spark::function("collect_set")(codes_column).attr("alias")(ohe_colname));
  nb::dict values;
  nb::dict codes;
  std::size_t position = 0;
  for (const nb::object& row : elements(grouped.attr("collect")())) {
    values[nb::int_(position)] = row[nb::int_(0)];
    codes[nb::int_(position)] = row[nb::int_(1)][nb::int_(0)].attr("toArray")().attr("tolist")();
    ++position;
  }
  nb::dict mapping;
  mapping[A_name] = values;
  mapping[ohe_colname] = codes;
  return mapping;
}

/// Spark's indexer reads text and numbers only, the numbers by their text, and refuses truth
/// values. It is given the text of every group value, so that groups of any kind (truth values,
/// dates) are indexed as numbers always were: alphabetically by their text. The encoding still maps
/// the values themselves, which is what new data is looked up by.
std::pair<nb::object, nb::object> fitted_encoding(Any df, Any A_name, Any ohe_colname) {
  PlainFrame plain(df);
  const nb::object text_caller_name = suffixed(A_name, "_text");
  const nb::object text_name = plain.output(text_caller_name);
  const nb::object index_name = plain.output(suffixed(A_name, "_idx"));
  nb::object frame = plain.frame().attr("withColumn")(
      text_name, column_named(plain.frame(), plain.input(A_name)).attr("cast")("string"));
  const nb::object indexer = imported("pyspark.ml.feature", "StringIndexer")(
      "inputCol"_a = text_name, "outputCol"_a = index_name, "stringOrderType"_a = "alphabetAsc");
  frame = indexer.attr("fit")(frame).attr("transform")(frame);
  const nb::object encoder = imported("pyspark.ml.feature", "OneHotEncoder")("dropLast"_a = false);
  encoder.attr("setInputCols")(list_of({index_name}));
  encoder.attr("setOutputCols")(list_of({plain.output(ohe_colname)}));
  frame = plain.restored(encoder.attr("fit")(frame).attr("transform")(frame));
  frame = frame.attr("drop")(text_caller_name);
  return {frame, encoding_of(frame, A_name, ohe_colname)};
}

/// The group value of each row as a key of the encoding's map. Spark casts a key of another type
/// to the keys' type, and such a cast may change the value (0.5 read as the whole number 0), fail
/// the query (a text read as a number in ANSI mode) or be refused (a truth value for a number). So
/// a value of another type is read without failing, and only where reading it back gives the value
/// itself; anything else is a group that the fit never saw.
nb::object group_key(Any frame, Any A_name, Any map) {
  nb::object value = column_named(frame, A_name);
  const nb::object key_type =
      frame.attr("select")(map).attr("schema")[nb::int_(0)].attr("dataType").attr("keyType");
  const nb::object value_type = frame.attr("schema")[A_name].attr("dataType");
  if (equals(key_type, value_type)) return value;
  const nb::object key = value.attr("try_cast")(key_type);
  const nb::object kept = key.attr("try_cast")(value_type).attr("eqNullSafe")(value);
  return spark::function("when")(kept, key);
}

/// The one-hot array of each row's group value under a given encoding; null for an unknown value.
Column mapped_encoding(Any frame, Any A_name, Any ohe_colname, Any ohe_map) {
  const nb::object values = ohe_map[A_name];
  nb::list pairs;
  for (const auto& [position, numbers] : items(ohe_map[ohe_colname])) {
    pairs.append(spark::function("lit")(values[position]));
    nb::list literals;
    for (const Any number : numbers) literals.append(spark::function("lit")(number));
    pairs.append(spark::function("array")(*literals));
  }
  const nb::object map = spark::function("create_map")(*pairs);
  return Column(map[group_key(frame, A_name, map)]);
}

void notice(const char* text) { builtin("print")(text); }

}  // namespace

std::int64_t compute_k(Any df, Any A_name, Any criteria) {
  const nb::object row = df.attr("select")(A_name).attr("first")();
  if (row.is_none()) {
    raise(PyExc_TypeError, "The number of groups is read from the first row, and {} has none",
          A_name);
  }
  const nb::object value = row[nb::int_(0)];
  const auto entries = static_cast<std::int64_t>(nb::len(value));
  if (criterion_is(criteria, "MSP")) return entries;
  if (criterion_is(criteria, "MEO")) return entries / 2;
  raise(PyExc_ValueError, "criteria must be \"MSP\" or \"MEO\", not {!r}", criteria);
}

nb::tuple format_A(Any df, Any A_name, bool Aprobabilistic, Any criteria, Any ohe_map) {
  const bool vectors = type_text(df, A_name).find("vector") != std::string::npos;
  const bool equalized_odds = criterion_is(criteria, "MEO");
  nb::object frame = nb::borrow(df);
  nb::object name_out = nb::borrow(A_name);
  nb::object mapping = nb::borrow(ohe_map);
  if (!vectors) {
    if (Aprobabilistic) {
      raise(PyExc_ValueError,
            criterion_is(criteria, "MSP")
                ? "If Aprobabilistic is True, A should be a column of vectors of predicted "
                  "probabilities (k elements)"
                : "If Aprobabilistic is True, A should be a column of vectors of predicted "
                  "probabilities (2k elements)");
    }
    name_out = suffixed(A_name, "_ohe");
    if (ohe_map.is_none()) {
      std::tie(frame, mapping) = fitted_encoding(frame, A_name, name_out);
      if (equalized_odds) {
        const nb::object one_hot = name_out;
        std::tie(frame, name_out) = replicate_cols(frame, one_hot);
        frame = frame.attr("drop")(one_hot);
      }
    } else {
      frame = frame.attr("withColumn")(name_out,
                                       mapped_encoding(frame, A_name, name_out, ohe_map).object());
      if (equalized_odds) {
        frame = frame.attr("withColumn")(name_out,
                                         spark::function("concat")(column_named(frame, name_out),
                                                                   column_named(frame, name_out)));
      }
    }
  } else if (equalized_odds && !Aprobabilistic) {
    notice(
        "We assume that there k elements in each array, one corresponding to each group identity");
    std::tie(frame, name_out) = replicate_cols(frame, A_name);
  } else if (equalized_odds) {
    notice("We assume that there are 2k columns corresponding to group identities");
  }
  frame = convert_vector_to_array(frame, name_out, nb::none());
  return nb::make_tuple(frame, name_out, mapping);
}

}  // namespace corvane::brelmoth
